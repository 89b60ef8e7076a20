/*
 * Accepts TLS connections for speed tests and takes each through a fixed row of stages: total
 * permit, optional PROXY line, per-address slot, handshake, stream header, operation. The start
 * function binds the port and detaches the accept loop, which starts one coroutine per admitted
 * connection. They share one PortShared holding the settings, TLS configuration and admission
 * counts. Until the header has been read, a connection that fails a stage is closed without a
 * reply; refusal frames come later, over TLS.
 */
#include "signal-server/speedtest/speedtest_tcp.hpp"

#include "core/env.hpp"
#include "net/listener.hpp"
#include "platform/descriptors.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "signal-server/hub_log.hpp"
#include "signal-server/conn_admission.hpp"
#include "signal-server/speedtest/speedtest_config.hpp"
#include "signal-server/speedtest/speedtest_serve.hpp"
#include "signal-server/speedtest/speedtest_wire.hpp"
#include "transport/byte_stream.hpp"
#include "transport/socket.hpp"
#include "transport/tls_policy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace nilvo::signal_server {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Errors come back as the first tuple element instead of being thrown, so a lost client ends its
// coroutine by a plain return.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The listener's shared state: its settings, TLS and connection admission.
struct PortShared {
  SpeedtestTcpSettings settings;
  transport::TlsConfigPtr tls;
  std::shared_ptr<ConnAdmission> admission;
};

// The client address of a PROXY line in front of the handshake; none when no line is there.
// Only whole bytes of the line are consumed: the handshake's first byte stays in the socket.
asio::awaitable<std::expected<std::optional<asio::ip::address>, std::string>> read_proxy_v1(tcp::socket& sock) {
  constexpr std::string_view magic = "PROXY ";
  for (;;) {
    std::array<char, 6> peek{};
    boost::system::error_code ec;
    // Peeking takes nothing out of the socket, so a client that starts with TLS at once still has
    // its whole first record there for the handshake. The socket must already be non-blocking, or
    // this call would hold up the thread.
    const std::size_t n = sock.receive(asio::buffer(peek), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto waiting = sock.async_wait(tcp::socket::wait_read, kNoThrow);
      auto [wec] = co_await std::move(waiting);
      if (wec) co_return std::unexpected(wec.message());
      continue;
    }
    if (ec) co_return std::unexpected(ec.message());
    if (n == 0) co_return std::nullopt;
    // Only the n bytes present are compared: "PRO" matches so far and waits for the rest, while a
    // TLS handshake record differs from 'P' at its first byte and returns at once.
    if (std::memcmp(peek.data(), magic.data(), n) != 0) co_return std::nullopt;
    if (n == magic.size()) break;
    // After a partial match the peeked bytes are still queued, so waiting for readability would
    // complete immediately. The short sleep keeps the loop from spinning.
    auto pausing = runtime::sleep_for(std::chrono::milliseconds(5));
    co_await std::move(pausing);
  }
  std::string line;
  for (;;) {
    // Checked before each read, so at most 107 bytes are consumed: up to 106 in front of the line
    // feed, then the line feed itself.
    if (line.size() >= kProxyLineMax) co_return std::unexpected(std::string("PROXY v1 line too long"));
    char c = 0;
    // One byte at a time, because whatever follows the line feed belongs to the TLS handshake and
    // must stay in the socket.
    auto reading = sock.async_read_some(asio::buffer(&c, 1), kNoThrow);
    auto [ec, n] = co_await std::move(reading);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return std::unexpected(std::string("early eof"));
    if (ec) co_return std::unexpected(ec.message());
    if (c == '\n') break;
    line.push_back(c);
  }
  co_return parse_proxy_v1(line);
}

asio::awaitable<std::expected<TcpHeader, std::string>> read_tcp_header(transport::TlsReadHalf& rd) {
  std::array<std::uint8_t, 4> len_bytes{};
  auto reading = transport::read_exact(rd, len_bytes);
  auto got = co_await std::move(reading);
  if (!got) co_return std::unexpected(got.error().message());
  auto len = tcp_header_length(len_bytes);
  if (!len) co_return std::unexpected(len.error());
  // The length has passed its check by now, so a client can ask for a buffer of 4096 bytes at
  // most.
  std::vector<std::uint8_t> body(*len, 0);
  auto reading_body = transport::read_exact(rd, body);
  auto got_body = co_await std::move(reading_body);
  if (!got_body) co_return std::unexpected(got_body.error().message());
  co_return parse_tcp_header(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// The TLS halves as a speed-test stream. A read waits up to the hard end: a TLS read abandoned
// halfway through a record would leave the stream unusable. After a failed write the send side
// is not shut down (a close notify could wait on a dead peer).
struct TlsSpeedtestIo {
  // References only: both halves must outlive this object. serve_stream keeps them in its own
  // frame until the operation ends.
  transport::TlsReadHalf& rd;
  transport::TlsWriteHalf& wr;
  bool write_failed = false;

  asio::awaitable<bool> write(std::span<const std::uint8_t> bytes) {
    auto writing = transport::write_all(wr, bytes);
    auto done = co_await std::move(writing);
    if (!done) write_failed = true;
    co_return done.has_value();
  }
  asio::awaitable<void> finish() {
    if (write_failed) co_return;
    auto closing = wr.shutdown();
    (void)co_await std::move(closing);
  }
  asio::awaitable<SpeedtestRead> read(std::span<std::uint8_t> buf, Clock::time_point hard_end) {
    auto reading = runtime::within(rd.read_some(buf), hard_end - runtime::now());
    auto got = co_await std::move(reading);
    // Nothing came by the hard end. serve_up adds zero bytes for it, and its loop then stops on
    // the time check.
    if (!got) co_return SpeedtestRead{SpeedtestRead::Kind::Idle, 0};
    // A read error and a read of zero bytes both count as the client having ended its side.
    if (!*got || **got == 0) co_return SpeedtestRead{SpeedtestRead::Kind::End, 0};
    co_return SpeedtestRead{SpeedtestRead::Kind::Data, **got};
  }
};

// One admitted, handshaken connection: header, admission, the operation.
asio::awaitable<void> serve_stream(transport::TlsStream tls, asio::ip::address ip, std::shared_ptr<PortShared> s) {
  auto [rd, wr] = std::move(tls).split();
  auto reading = runtime::within(read_tcp_header(rd), s->settings.stage_timeout);
  auto header = co_await std::move(reading);
  // A header that is late, cut short or malformed closes the connection without a frame. Only a
  // well-formed header that lacks an op is answered with a 400.
  if (!header || !*header) co_return;
  TlsSpeedtestIo io{rd, wr};
  if (!(*header)->op) {
    auto refusing = speedtest_refuse(io, 400, "missing op");
    co_await std::move(refusing);
    co_return;
  }
  // The duration is passed on as sent and limited later: 60 becomes 20 seconds, 0 becomes 1, and a
  // missing one becomes 10. For a ping it has no effect.
  auto serving = serve_speedtest_op(s->settings.gate, io, ip, *(*header)->op,
                                    (*header)->secs.value_or(SPEEDTEST_DEFAULT_SECS));
  co_await std::move(serving);
}

// The permit is a parameter so that it lives in the coroutine's frame and is held until the
// connection ends, whichever return is taken.
asio::awaitable<void> speedtest_tcp_conn(tcp::socket sock, std::shared_ptr<PortShared> s,
                                         runtime::Semaphore::Permit permit) {
  transport::tune_tcp_socket(sock, false);
  boost::system::error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  if (ec) co_return;
  sock.non_blocking(true, ec);
  // Mapped IPv4 addresses are reduced first, so that the trust check and the per-address counts
  // see one form of each client.
  auto ip = canonical_ip(peer.address());
  if (is_trusted_proxy_peer(ip, s->settings.trusted_proxies)) {
    auto reading = runtime::within(read_proxy_v1(sock), s->settings.stage_timeout);
    auto line = co_await std::move(reading);
    // Three layers: line is empty after a timeout, *line holds an error when reading failed, and
    // **line is empty when there was no PROXY line or no address in it. In the last case, as with
    // "PROXY UNKNOWN", the peer's own address stays in use.
    if (!line || !*line) co_return;
    if (**line) ip = canonical_ip(***line);
  }
  // Taken after the PROXY line, so clients behind one proxy are counted by their own addresses,
  // and before the handshake, so a refused client costs no TLS work. The slot stays in this frame
  // until the operation is over.
  auto slot = s->admission->try_slot(ip);
  if (!slot) co_return;
  // Each stage has its own timeout. At the default of 15 seconds, PROXY line, handshake and header
  // together can take up to 45 seconds.
  auto handshaking = runtime::within(transport::tls_accept(std::move(sock), s->tls), s->settings.stage_timeout);
  auto tls = co_await std::move(handshaking);
  if (!tls || !*tls) co_return;
  auto serving = serve_stream(std::move(**tls), ip, s);
  co_await std::move(serving);
  (void)permit;
}

}  // namespace

std::expected<transport::TlsConfigPtr, std::string> speedtest_tls_config(const transport::LocalCert& identity) {
  auto policy = transport::make_tls_policy(transport::TlsRole::Server,
                                           transport::crypto_provider(transport::cipher_pref()), "",
                                           kSpeedtestAlpn);
  policy.require_client_cert = false;
  return transport::TlsConfig::build(std::move(policy), &identity);
}

namespace {

// The speed-test port's address: a socket address, or a colon and a port (all addresses: IPv6
// with IPv4 clients mapped, else IPv4 alone). A host name or any other text is refused.
asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_speedtest_port(std::string_view text) {
  // text is a view, so the caller's string must stay alive until this coroutine ends;
  // start_speedtest_tcp keeps it in its frame while it waits.
  const auto parsed = net::parse_socket_address(text);
  if (!parsed) co_return std::unexpected("bad bind address \"" + std::string(text) + "\"");
  if (text.starts_with(':')) co_return co_await net::bind_listener(text);
  const auto ex = co_await asio::this_coro::executor;
  co_return net::bind_endpoint(ex, tcp::endpoint(parsed->first, parsed->second));
}

}  // namespace

asio::awaitable<std::optional<std::string>> start_speedtest_tcp(const transport::LocalCert& identity,
                                                                 SpeedtestTcpSettings settings) {
  auto addr = speedtest_tcp_addr_setting();
  if (!addr) co_return std::nullopt;
  auto tls = speedtest_tls_config(identity);
  if (!tls) {
    hub_log(runtime::EventLevel::warning, "nilvo-signal: speedtest tcp: tls: " + tls.error());
    co_return std::nullopt;
  }
  auto binding = bind_speedtest_port(*addr);
  auto listener = co_await std::move(binding);
  if (!listener) {
    hub_log(runtime::EventLevel::warning, "nilvo-signal: speedtest tcp: bind " + *addr + ": " + listener.error());
    co_return std::nullopt;
  }
  boost::system::error_code ec;
  const auto local = listener->local_endpoint(ec);
  // Asks the socket for its address because a setting with port 0 lets the system choose the port.
  // The setting's text is only the fallback when that query fails.
  const std::string local_text = ec ? *addr : address_port_text(local.address(), local.port());
  const std::string advertised = speedtest_tcp_public_setting().value_or(local_text);
  hub_log(runtime::EventLevel::info,
          "nilvo-signal: speedtest TCP listener on " + local_text + " (advertise " + advertised + ")");
  auto ex = co_await asio::this_coro::executor;
  // The bind has already succeeded here, so its errors could still reach the caller. From now on
  // the loop runs by itself and nobody waits for it.
  runtime::spawn_detached(ex, speedtest_tcp_listener(std::move(*listener), std::move(*tls), std::move(settings)));
  co_return advertised;
}

asio::awaitable<void> speedtest_tcp_listener(tcp::acceptor listener, transport::TlsConfigPtr tls,
                                             SpeedtestTcpSettings settings) {
  // Shared ownership lets open connections keep the settings, TLS configuration and counts after
  // the accept loop has returned.
  auto shared = std::make_shared<PortShared>();
  shared->settings = std::move(settings);
  shared->tls = std::move(tls);
  // Reads the limits from shared, since the settings parameter has been moved from.
  shared->admission = std::make_shared<ConnAdmission>(shared->settings.max_conns, shared->settings.conns_per_address);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepting = listener.async_accept(kNoThrow);
    auto [ec, sock] = co_await std::move(accepting);
    if (ec) {
      // An aborted accept or a closed listener ends the loop. Other errors, such as running out of
      // descriptors, may pass, so the loop pauses 50 ms and tries again instead of spinning.
      if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
      auto pausing = runtime::sleep_for(std::chrono::milliseconds(50), runtime::OnCancel::Quiet);
      co_await std::move(pausing);
      continue;
    }
    (void)platform::close_on_exec(sock.native_handle());
    // Does not wait for a free place: when the port is full the new connection is dropped and the
    // loop goes on accepting.
    auto permit = shared->admission->try_permit();
    if (!permit) continue;  // the socket closes here
    runtime::spawn_detached(ex, speedtest_tcp_conn(std::move(sock), shared, std::move(*permit)));
  }
}

}  // namespace nilvo::signal_server
