/*
 * Serves download, upload and ping speed tests to clients over TLS on TCP. Start-up reads the bind
 * address, builds the TLS configuration and binds. It then leaves an accept loop running in the
 * background and returns the address to advertise. The loop takes a permit for each accepted
 * socket and starts one coroutine for it, which settles the client's address, counts it, does the
 * handshake, reads a header and runs the operation named there. Connections share one PortShared
 * for limits and counts, while stream places and the byte budget sit in the gate. Permits, slots
 * and stream guards are given back by destructors, so an early return needs no cleanup.
 */
#include "signal-server/speedtest_tcp.hpp"

#include "core/env.hpp"
#include "net/listener.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "signal-server/hub_log.hpp"
#include "signal-server/speedtest_config.hpp"
#include "signal-server/speedtest_wire.hpp"
#include "transport/byte_stream.hpp"
#include "transport/socket.hpp"
#include "transport/tls_policy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace nilvo::signal_server {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Completions yield the error code as the first tuple element instead of throwing, so callers must
// look at it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Also the spacing of the deadline checks in a download: the clock is read after each piece.
constexpr std::size_t kDownPiece = 262144;
constexpr std::size_t kUpBuffer = 262144;
constexpr auto kUpReport = std::chrono::milliseconds(100);

// The listener's shared admission state: connection permits and per-address counts.
struct PortShared {
  // Filled in before the first connection starts and only read afterwards, so settings and tls
  // need no lock.
  SpeedtestTcpSettings settings;
  transport::TlsConfigPtr tls;
  // Stays between 0 and settings.max_conns; changed only by take_permit and Permit's destructor.
  std::atomic<std::size_t> permits_used{0};
  std::mutex counts_lock;
  // Open connections by client address, touched only under counts_lock.
  std::map<asio::ip::address, std::uint64_t> counts;
};

// One place under max_conns, given back on destruction. A move empties the source pointer, so only
// the last holder gives it back. Move assignment is deleted because the default one would
// overwrite a held permit without lowering the count.
class Permit {
 public:
  explicit Permit(std::shared_ptr<PortShared> s) : shared_(std::move(s)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (shared_) shared_->permits_used.fetch_sub(1);
  }

 private:
  std::shared_ptr<PortShared> shared_;
};

// Takes a place without a lock. A failed exchange reloads `used`, so the limit is tested again
// before the next try: with max_conns 2 and one place taken, two racing callers both see 1, one
// stores 2, and the other reloads 2 and gets none.
std::optional<Permit> take_permit(const std::shared_ptr<PortShared>& s) {
  auto used = s->permits_used.load();
  while (used < s->settings.max_conns) {
    if (s->permits_used.compare_exchange_weak(used, used + 1)) return Permit(s);
  }
  return std::nullopt;
}

// One counted connection of an address (released before the permit).
class ConnSlot {
 public:
  ConnSlot(std::shared_ptr<PortShared> s, asio::ip::address ip) : shared_(std::move(s)), ip_(ip) {}
  ConnSlot(ConnSlot&&) noexcept = default;
  ConnSlot& operator=(ConnSlot&&) = delete;
  ~ConnSlot() {
    // A moved-from slot must return before locking: take_slot destroys its emptied temporary while
    // it still holds counts_lock, and locking that mutex again would deadlock.
    if (!shared_) return;
    std::lock_guard lock(shared_->counts_lock);
    auto it = shared_->counts.find(ip_);
    if (it == shared_->counts.end()) return;
    // The entry goes with the address's last connection, so past clients do not pile up in the
    // map.
    if (it->second <= 1) {
      shared_->counts.erase(it);
    } else {
      --it->second;
    }
  }

 private:
  std::shared_ptr<PortShared> shared_;
  asio::ip::address ip_;
};

// Test and increment share one lock, so two connections cannot both take an address's last place.
// A new address starts at 0: with conns_per_address 2 the count goes 0, 1, 2 and the third
// connection is refused.
std::optional<ConnSlot> take_slot(const std::shared_ptr<PortShared>& s, const asio::ip::address& ip) {
  std::lock_guard lock(s->counts_lock);
  auto& n = s->counts[ip];
  if (n >= s->settings.conns_per_address) return std::nullopt;
  ++n;
  return ConnSlot(s, ip);
}

// The client address of a PROXY line in front of the handshake; none when no line is there.
// Only whole bytes of the line are consumed: the handshake's first byte stays in the socket.
asio::awaitable<std::expected<std::optional<asio::ip::address>, std::string>> read_proxy_v1(tcp::socket& sock) {
  constexpr std::string_view magic = "PROXY ";
  for (;;) {
    // Peeking leaves the bytes queued, so a connection without a PROXY line reaches the handshake
    // whole.
    std::array<char, 6> peek{};
    boost::system::error_code ec;
    const std::size_t n = sock.receive(asio::buffer(peek), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto waiting = sock.async_wait(tcp::socket::wait_read, kNoThrow);
      auto [wec] = co_await std::move(waiting);
      if (wec) co_return std::unexpected(wec.message());
      continue;
    }
    if (ec) co_return std::unexpected(ec.message());
    if (n == 0) co_return std::nullopt;
    // Compares only the bytes that have arrived: "PRO" may still become the prefix, while a TLS
    // handshake record, whose first byte is 0x16, differs at once and means there is no line.
    if (std::memcmp(peek.data(), magic.data(), n) != 0) co_return std::nullopt;
    if (n == magic.size()) break;
    // The partial prefix is still queued, so waiting for readability would complete immediately;
    // the pause keeps this loop from spinning until the rest arrives.
    auto pausing = runtime::sleep_for(std::chrono::milliseconds(5));
    co_await std::move(pausing);
  }
  std::string line;
  for (;;) {
    // Tested before each read, so the longest accepted line has kProxyLineMax - 1 bytes before its
    // newline.
    if (line.size() >= kProxyLineMax) co_return std::unexpected(std::string("PROXY v1 line too long"));
    char c = 0;
    auto reading = sock.async_read_some(asio::buffer(&c, 1), kNoThrow);
    auto [ec, n] = co_await std::move(reading);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return std::unexpected(std::string("early eof"));
    if (ec) co_return std::unexpected(ec.message());
    // The newline is dropped, but a preceding carriage return stays in the text given to
    // parse_proxy_v1.
    if (c == '\n') break;
    line.push_back(c);
  }
  co_return parse_proxy_v1(line);
}

// Reads a 4-byte length, then that many bytes of header text. The length is checked before the
// buffer is allocated, so a refused one costs no memory.
asio::awaitable<std::expected<TcpHeader, std::string>> read_tcp_header(transport::TlsReadHalf& rd) {
  std::array<std::uint8_t, 4> len_bytes{};
  auto reading = transport::read_exact(rd, len_bytes);
  auto got = co_await std::move(reading);
  if (!got) co_return std::unexpected(got.error().message());
  auto len = tcp_header_length(len_bytes);
  if (!len) co_return std::unexpected(len.error());
  std::vector<std::uint8_t> body(*len, 0);
  auto reading_body = transport::read_exact(rd, body);
  auto got_body = co_await std::move(reading_body);
  if (!got_body) co_return std::unexpected(got_body.error().message());
  co_return parse_tcp_header(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// Reduces the outcome to whether everything was written. The span is not copied here, so the
// caller's bytes must live until the await ends.
asio::awaitable<bool> write_bytes(transport::TlsWriteHalf& wr, std::span<const std::uint8_t> bytes) {
  auto writing = transport::write_all(wr, bytes);
  auto done = co_await std::move(writing);
  co_return done.has_value();
}

asio::awaitable<void> close_stream(transport::TlsWriteHalf& wr) {
  auto closing = wr.shutdown();
  (void)co_await std::move(closing);
}

// The refusal is a 0x00 byte followed by JSON. It carries no length, so closing the stream is what
// marks its end; an accepted request gets 0x01 instead.
asio::awaitable<void> send_speedtest_error(transport::TlsWriteHalf& wr, unsigned status, std::string message) {
  const std::string json = speedtest_error_json(status, message);
  std::vector<std::uint8_t> out;
  out.reserve(json.size() + 1);
  out.push_back(0x00);
  out.insert(out.end(), json.begin(), json.end());
  auto writing = write_bytes(wr, out);
  (void)co_await std::move(writing);
  auto closing = close_stream(wr);
  co_await std::move(closing);
}

asio::awaitable<bool> send_accept(transport::TlsWriteHalf& wr) {
  static constexpr std::array<std::uint8_t, 1> accept{0x01};
  auto writing = write_bytes(wr, accept);
  co_return co_await std::move(writing);
}

// The budget check and the accept byte in front of a download or an upload; false when the
// transfer does not start.
asio::awaitable<bool> begin_transfer(transport::TlsWriteHalf& wr, const asio::ip::address& ip, SpeedtestGate& gate) {
  // Asks for zero bytes: this tests the budget before the transfer, which is charged as it runs.
  if (!speedtest_budget_take(gate, ip, 0)) {
    auto refusing = send_speedtest_error(wr, 429, std::string(kBudgetSpent));
    co_await std::move(refusing);
    co_return false;
  }
  auto accepting = send_accept(wr);
  co_return co_await std::move(accepting);
}

// The client picks this number, so it is bounded: 0 becomes 1, 10 stays 10 and 100 becomes 20.
std::chrono::seconds clamp_secs(std::uint64_t secs) {
  return std::chrono::seconds(std::clamp<std::uint64_t>(secs, 1, 20));
}

// Sends the same fill buffer over and over, in pieces. The budget is charged once per pass with
// the full buffer size, even when the deadline ended that pass early.
asio::awaitable<void> serve_down(transport::TlsWriteHalf& wr, asio::ip::address ip, std::uint64_t secs,
                                 SpeedtestGate& gate) {
  auto starting = begin_transfer(wr, ip, gate);
  if (!co_await std::move(starting)) co_return;
  // The clock starts once the accept byte is written, so the handshake and header do not shorten
  // the run.
  const auto deadline = Clock::now() + clamp_secs(secs);
  const auto fill = speedtest_garbage_fill();
  bool failed = false;
  while (Clock::now() < deadline && !failed) {
    for (std::size_t off = 0; off < fill.size(); off += kDownPiece) {
      // The last piece is whatever remains: a fill of 300000 bytes would go out as 262144 and then
      // 37856.
      auto writing = write_bytes(wr, fill.subspan(off, std::min(kDownPiece, fill.size() - off)));
      if (!co_await std::move(writing)) {
        failed = true;
        break;
      }
      if (Clock::now() >= deadline) break;
    }
    if (!speedtest_budget_take(gate, ip, fill.size())) break;
  }
  // Running out of time or budget still ends the stream properly; after a failed write there is no
  // working stream left to close.
  if (!failed) {
    auto closing = close_stream(wr);
    co_await std::move(closing);
  }
}

// Most significant byte first: 1000 is 0x03E8, so the last two bytes are 0x03 and 0xE8 and the
// rest are 0.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// Counts and discards what the client sends, and writes back the running total as 8 bytes. Reports
// are considered only after a read returns, so a silent client gets none while the read waits.
asio::awaitable<void> serve_up(transport::TlsReadHalf& rd, transport::TlsWriteHalf& wr, asio::ip::address ip,
                               std::uint64_t secs, SpeedtestGate& gate) {
  auto starting = begin_transfer(wr, ip, gate);
  if (!co_await std::move(starting)) co_return;
  // For a request of 10 seconds the hard end is 15 seconds away, leaving room for data still in
  // flight when the client's own run is over.
  const auto hard_end = Clock::now() + clamp_secs(secs) + std::chrono::seconds(5);
  std::vector<std::uint8_t> buf(kUpBuffer);
  std::uint64_t total = 0;
  std::uint64_t uncharged = 0;
  auto last_report = Clock::now();
  while (Clock::now() < hard_end) {
    // The read is cut short only at the hard end, where the upload stops anyway: a TLS read
    // abandoned halfway through a record would leave the stream unusable.
    auto reading = runtime::within(rd.read_some(buf), hard_end - Clock::now());
    auto got = co_await std::move(reading);
    std::size_t n = 0;
    // No value in `got` means the hard end was reached; n stays 0 and the loop condition then
    // stops the upload.
    if (got) {
      if (!*got || **got == 0) break;  // read error, or the client ended its side
      n = **got;
    }
    total += n;
    uncharged += n;
    if (Clock::now() - last_report >= kUpReport) {
      last_report = Clock::now();
      const auto report = be64(total);
      auto writing = write_bytes(wr, report);
      if (!co_await std::move(writing)) break;
      if (uncharged > 0) {
        // Charged together with the reports rather than at each read, so `uncharged` holds the
        // bytes received since the previous charge.
        const bool within_budget = speedtest_budget_take(gate, ip, uncharged);
        uncharged = 0;
        if (!within_budget) break;
      }
    }
  }
  // Totals are cumulative, so this one also covers bytes counted since the last report, and a
  // client can take the last 8 bytes of the stream as its result.
  const auto last = be64(total);
  auto writing = write_bytes(wr, last);
  (void)co_await std::move(writing);
  auto closing = close_stream(wr);
  co_await std::move(closing);
}

// One admitted, handshaken connection: header, admission, the operation.
asio::awaitable<void> serve_stream(transport::TlsStream tls, asio::ip::address ip, std::shared_ptr<PortShared> s) {
  auto [rd, wr] = std::move(tls).split();
  // One timeout spans the whole header, so sending it byte by byte gains no extra time.
  auto reading = runtime::within(read_tcp_header(rd), s->settings.stage_timeout);
  auto header = co_await std::move(reading);
  // A late, broken or unparsable header closes the connection without a reply; a readable header
  // lacking an op gets a 400.
  if (!header || !*header) co_return;
  if (!(*header)->op) {
    auto refusing = send_speedtest_error(wr, 400, "missing op");
    co_await std::move(refusing);
    co_return;
  }
  const std::string op = *(*header)->op;
  const std::uint64_t secs = (*header)->secs.value_or(10);
  // Held until this coroutine ends, so the stream counts against its address for the whole
  // operation. It is taken before the op is examined, so pings and unknown ops need a place too.
  auto guard = speedtest_stream_acquire(s->settings.gate, ip);
  if (!guard) {
    auto refusing = send_speedtest_error(wr, 429, std::string(kTooManyStreams));
    co_await std::move(refusing);
    co_return;
  }
  // A ping carries no payload and skips begin_transfer, so a spent budget does not refuse it.
  if (op == "ping") {
    auto accepting = send_accept(wr);
    if (co_await std::move(accepting)) {
      auto closing = close_stream(wr);
      co_await std::move(closing);
    }
  } else if (op == "down") {
    auto serving = serve_down(wr, ip, secs, *s->settings.gate);
    co_await std::move(serving);
  } else if (op == "up") {
    auto serving = serve_up(rd, wr, ip, secs, *s->settings.gate);
    co_await std::move(serving);
  } else {
    auto refusing = send_speedtest_error(wr, 400, "unknown speedtest op '" + op + "'");
    co_await std::move(refusing);
  }
}

// Settles who the client is before anything is counted or encrypted. The PROXY line, the handshake
// and the header each get their own stage_timeout. The permit is a parameter, so it lasts as long
// as the connection.
asio::awaitable<void> speedtest_tcp_conn(tcp::socket sock, std::shared_ptr<PortShared> s, Permit permit) {
  transport::tune_tcp_socket(sock, false);
  boost::system::error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  if (ec) co_return;
  // read_proxy_v1 peeks with a synchronous receive, which would block the runtime's thread on a
  // blocking socket.
  sock.non_blocking(true, ec);
  auto ip = canonical_ip(peer.address());
  // From other peers a PROXY line is not read, so it would go to the handshake as it stands and
  // cannot change the address they are counted under.
  if (is_trusted_proxy_peer(ip, s->settings.trusted_proxies)) {
    auto reading = runtime::within(read_proxy_v1(sock), s->settings.stage_timeout);
    auto line = co_await std::move(reading);
    // The outer layer is empty on a timeout, the next holds a read or parse error, and the
    // innermost is empty when a trusted peer sent no line; then the peer's own address is kept.
    if (!line || !*line) co_return;
    if (**line) ip = canonical_ip(***line);
  }
  // Comes after the PROXY line, so clients behind one proxy are counted separately, and before the
  // handshake, so a refused connection costs no TLS work.
  auto slot = take_slot(s, ip);
  if (!slot) co_return;
  auto handshaking = runtime::within(transport::tls_accept(std::move(sock), s->tls), s->settings.stage_timeout);
  auto tls = co_await std::move(handshaking);
  if (!tls || !*tls) co_return;
  auto serving = serve_stream(std::move(**tls), ip, s);
  co_await std::move(serving);
  (void)permit;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

// The server presents `identity` and asks clients for no certificate.
std::expected<transport::TlsConfigPtr, std::string> speedtest_tls_config(const transport::LocalCert& identity) {
  auto policy = transport::make_tls_policy(transport::TlsRole::Server,
                                           transport::crypto_provider(transport::cipher_pref()), "",
                                           kSpeedtestAlpn);
  policy.require_client_cert = false;
  return transport::TlsConfig::build(std::move(policy), &identity);
}

// None means that no listener runs: silently when no address is set, with a warning when TLS setup
// or binding fails. Neither is raised as an error to the caller.
asio::awaitable<std::optional<std::string>> start_speedtest_tcp(const transport::LocalCert& identity,
                                                                 SpeedtestTcpSettings settings) {
  auto addr = speedtest_tcp_addr_setting();
  if (!addr) co_return std::nullopt;
  auto tls = speedtest_tls_config(identity);
  if (!tls) {
    hub_log(runtime::EventLevel::warning, "nilvo-signal: speedtest tcp: tls: " + tls.error());
    co_return std::nullopt;
  }
  auto binding = net::bind_listener(*addr);
  auto listener = co_await std::move(binding);
  if (!listener) {
    hub_log(runtime::EventLevel::warning, "nilvo-signal: speedtest tcp: bind " + *addr + ": " + listener.error());
    co_return std::nullopt;
  }
  boost::system::error_code ec;
  const auto local = listener->local_endpoint(ec);
  const std::string local_text = ec ? *addr : endpoint_text(local);
  const std::string advertised = speedtest_tcp_public_setting().value_or(local_text);
  hub_log(runtime::EventLevel::info,
          "nilvo-signal: speedtest TCP listener on " + local_text + " (advertise " + advertised + ")");
  auto ex = co_await asio::this_coro::executor;
  // The socket is already bound here, so the advertised address can be returned without waiting
  // for the accept loop, which runs until its listener closes.
  runtime::spawn_detached(ex, speedtest_tcp_listener(std::move(*listener), std::move(*tls), std::move(settings)));
  co_return advertised;
}

asio::awaitable<void> speedtest_tcp_listener(tcp::acceptor listener, transport::TlsConfigPtr tls,
                                             SpeedtestTcpSettings settings) {
  auto shared = std::make_shared<PortShared>();
  shared->settings = std::move(settings);
  shared->tls = std::move(tls);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepting = listener.async_accept(kNoThrow);
    auto [ec, sock] = co_await std::move(accepting);
    if (ec) {
      // Only an aborted accept or a closed listener ends the loop. Other errors, such as running
      // out of file descriptors, can repeat at once, hence the pause before the next try.
      if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
      auto pausing = runtime::sleep_for(std::chrono::milliseconds(50), runtime::OnCancel::Quiet);
      co_await std::move(pausing);
      continue;
    }
    // Taken before the coroutine is spawned, so max_conns also bounds connections still in their
    // handshake.
    auto permit = take_permit(shared);
    if (!permit) continue;  // the socket closes here
    runtime::spawn_detached(ex, speedtest_tcp_conn(std::move(sock), shared, std::move(*permit)));
  }
}

}  // namespace nilvo::signal_server
