// Load on the hub: many concurrent WebSocket sessions pairing in rooms on loopback.
//
//   hub_load_bench [pairs=1000] [addresses=50] [deadline_secs=120]
//   hub_load_bench attack [addresses=128] [per_address=64] [secs=60] [reopen_ms=100] [form=mixed]
//   hub_load_bench relay [mib=4096]
//
// The hub runs in a child process (so its peak memory and descriptors can be read from /proc) on
// half of the processors, its clients on the other half, each client thread with a loop of its own;
// the parent opens 2 x pairs sessions from `addresses` source addresses 127.1.x.y (at most 64
// sessions and far fewer than 120 code changes per address, so the per-address cap and the
// join-code limiter hold with their real settings), lets every pair join its room, exchange
// offer, answer, fingerprints and candidates, and say bye, and checks that every message
// arrived unchanged.
//
// Over the hub's session cap (10,000 sessions) the excess is refused with the busy frame: a
// pair with a refused side gives up at once (its other side closes too, as a user would stop
// waiting for a peer that cannot come), and the time from its connect to the busy frame is
// recorded. Prints the admitted pairs' rate (up to the last one's completion), the refusals and
// their slowest time, and the hub's peak resident memory and descriptors; exit status 1 on any
// loss, on a pair neither completed nor refused, or on a refusal slower than a second.
//
// `attack`: every one of `addresses` source addresses 127.2.x.y holds `per_address` connections
// that never finish what they start, re-opened `reopen_ms` after the hub closes one, for `secs`
// seconds. The form says what they start: `mixed` (HTTP/1.1 idle or with headers unfinished,
// HTTP/2 idle or with a header block left open, in turn), `http1` (a request line and headers
// never finished), `h2` (HTTP/2 idle or with a header block left open) or `ws` (a WebSocket
// that never joins). Beside it an established pair relays binary frames, and every 5 s a new
// pair connects and joins (the time until both sides are paired is printed). The pair's rate is
// counted over 15 quiet seconds before the attack (after it has relayed for 5 s) and 15 after
// it (5 s after the attack's connections have closed), and over the attack's time; its rate over
// each 5 s of the attack is printed as it goes, and every second's rate at the end. The hub's
// descriptors and resident memory are printed before, during and after;
// exit status 1 when a new pair took more than 2 s, or the established pair's rate during the
// attack (the bytes it moved over the attack's time) fell below 0.8 of its rate over the quiet
// seconds on both sides of it (the rates against the seconds before alone and after alone are
// printed beside it). The attackers and the users (the
// established pair and the new pairs) are on different machines in the world: with two client
// processors or more, the users' thread gets the first half of them (at least one) and the
// attackers' threads the rest, so the attackers' own connects do not count against the pair;
// the bench's own thread (the sampling, the hub's /proc entries) goes with the attackers. The
// processors of each share are printed first. Each second's rate is the bytes that came back
// over the time that really passed; besides the check, the seconds' spread is printed (the
// median of the quiet seconds, the 5th percentile and the median during).
//
// `relay`: only the established pair, until `mib` MiB have come back to its sender (each byte
// crosses the hub twice: sender -> receiver, and the receiver's echo back). Prints the rate and
// the hub process's processor time (user and system, all its threads, from /proc) per GiB that
// crossed it: what one relayed byte costs the hub.
//
// NILVO_BENCH_HUB_CPUS=n gives the hub the first n of the processors the bench may use (the
// clients the rest) in place of the first half.
// The hub is served as nilvod serves it (serve_http). NILVO_BENCH_ADMISSION_BUDGET=1 serves it
// with serve_hub (its admission within a share of each thread's time,
// signal-server/admission_budget.hpp; NILVO_BENCH_ADMISSION_SHARE, _WINDOW_US, _YIELD, _CONSERVING
// vary it);
// NILVO_BENCH_ADMISSION_POOL=1 with serve_hub_http (its admission on threads of its own at a
// lower priority, signal-server/admission_threads.hpp).

#include "runtime/named_thread.hpp"
#include "net/http_server.hpp"
#include "net/listener.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/admission_budget.hpp"
#include "signal-server/admission_threads.hpp"
#include "signal-server/hub.hpp"
#include "transport/quic/io_thread.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace nilvo;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;
constexpr const char* kBusy = R"({"type":"error","code":"","payload":{"message":"server busy: connection limit reached"}})";

void store_max(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  auto cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

// Why a side could not open: the step that failed and its error ("connect: Connection refused").
struct OpenFailures {
  std::mutex mu;
  std::map<std::string, std::uint64_t> counts;
  void add(const char* step, const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;  // closed by its partner
    std::lock_guard lock(mu);
    ++counts[std::string(step) + ": " + ec.message()];
  }
};

struct Totals {
  Clock::time_point start = Clock::now();
  std::atomic<std::uint64_t> pairs_done{0};
  std::atomic<std::uint64_t> pairs_refused{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> last_done_us{0};     // since start
  std::atomic<std::uint64_t> connect_failures{0};
  std::atomic<std::uint64_t> slowest_open_us{0};  // an admitted pair's connect to its 101
  std::atomic<std::uint64_t> slowest_refusal_us{0};             // from the refused side's connect
  std::atomic<std::uint64_t> slowest_refusal_after_open_us{0};  // from its handshake's 101
  std::atomic<std::uint64_t> refusals_over_1s{0};
  OpenFailures open_failures;
  std::uint64_t since_start_us() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  }
};

using Ws = websocket::stream<tcp::socket>;

// Binds `s` to its source address; the port is chosen at connect (IP_BIND_ADDRESS_NO_PORT).
// A bind that picks the port searches the ports of every socket bound so far, so a burst of
// thousands of connects spent most of its time in the clients' own kernel calls.
void bind_source(tcp::socket& s, const asio::ip::address& source, boost::system::error_code& ec) {
  const int on = 1;
  ::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  s.bind(tcp::endpoint(source, 0), ec);
}

asio::awaitable<bool> open_ws(Ws& ws, const asio::ip::address& source, std::uint16_t port,
                              OpenFailures* failures = nullptr) {
  boost::system::error_code ec;
  auto& s = ws.next_layer();
  s.open(tcp::v4(), ec);
  if (!ec) bind_source(s, source, ec);
  if (ec) {
    if (failures) failures->add("bind", ec);
    co_return false;
  }
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) {
    if (failures) failures->add("connect", cec);
    co_return false;
  }
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/ws", kTuple);
  if (hec && failures) failures->add("handshake", hec);
  co_return !hec;
}

asio::awaitable<bool> send(Ws& ws, const std::string& text, Totals& t) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
  (void)n;
  if (!ec) t.sent.fetch_add(1);
  co_return !ec;
}

asio::awaitable<std::string> recv(Ws& ws, Totals& t) {
  beast::flat_buffer b;
  auto [ec, n] = co_await ws.async_read(b, kTuple);
  (void)n;
  if (ec) co_return std::string();
  t.received.fetch_add(1);
  co_return beast::buffers_to_string(b.data());
}

std::string env(const std::string& type, const std::string& code, const std::string& payload) {
  return R"({"type":")" + type + R"(","code":")" + code + R"(","payload":)" + payload + "}";
}

// One side's start: connect, WebSocket handshake, join, and the first frame.
struct SideStart {
  Clock::time_point connect_at, open_at, first_at;
  bool opened = false;
  std::string first;
};

// A busy frame, or a side that could not open, ends the partner's start too (both sides run on
// the pair's strand, so closing the partner's socket here is safe): a user stops waiting for a
// peer that cannot come.
asio::awaitable<SideStart> start_side(Ws& ws, Ws& partner, asio::ip::address source, std::uint16_t port,
                                      std::string join, Totals& t) {
  SideStart out;
  out.connect_at = Clock::now();
  auto opening = open_ws(ws, source, port, &t.open_failures);
  out.opened = co_await std::move(opening);
  out.open_at = Clock::now();
  if (!out.opened) {
    boost::system::error_code ec;
    partner.next_layer().close(ec);
    co_return out;
  }
  // A refused side may find its socket closed by the hub before the join is written.
  auto joining = send(ws, join, t);
  co_await std::move(joining);
  auto reading = recv(ws, t);
  out.first = co_await std::move(reading);
  out.first_at = Clock::now();
  if (out.first == kBusy) {
    boost::system::error_code ec;
    partner.next_layer().close(ec);
  }
  co_return out;
}

std::uint64_t micros(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// One side's script: what it sends, in order, and what it expects to receive.
asio::awaitable<void> run_pair(std::size_t index, asio::ip::address src_s, asio::ip::address src_r,
                               std::uint16_t port, Totals& t) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Ws s(ex), r(ex);
  const std::string code = "room-" + std::to_string(index);
  auto fail = [&] { t.failures.fetch_add(1); };
  auto join = [&](const std::string& role) {
    return R"({"type":"join","code":")" + code + R"(","role":")" + role + R"(","payload":{"code":")" + code +
           R"(","role":")" + role + "\"}}";
  };
  const std::string peer_joined = R"({"type":"peerJoined","code":")" + code + "\"}";
  // Both sides at once. Named: GCC 12 destroys temporaries inside a co_await operand twice.
  auto both = start_side(s, r, src_s, port, join("sender"), t) && start_side(r, s, src_r, port, join("receiver"), t);
  auto [ss, rs] = co_await std::move(both);
  if (ss.first == kBusy || rs.first == kBusy) {
    for (const SideStart* side : {&ss, &rs}) {
      if (side->first != kBusy) continue;
      const auto took = side->first_at - side->connect_at;
      store_max(t.slowest_refusal_us, micros(took));
      store_max(t.slowest_refusal_after_open_us, micros(side->first_at - side->open_at));
      if (took > std::chrono::seconds(1)) t.refusals_over_1s.fetch_add(1);
    }
    t.pairs_refused.fetch_add(1);
    boost::system::error_code ec;
    s.next_layer().close(ec);
    r.next_layer().close(ec);
    co_return;
  }
  if (!ss.opened || !rs.opened) {
    t.connect_failures.fetch_add(1);
    co_return fail();
  }
  store_max(t.slowest_open_us, std::max(micros(ss.open_at - ss.connect_at), micros(rs.open_at - rs.connect_at)));
  if (ss.first != peer_joined || rs.first != peer_joined) co_return fail();

  std::vector<std::string> from_sender = {
      env("offer", code, R"({"ufrag":"u)" + std::to_string(index) + R"(","pwd":"p","fingerprint":"f"})"),
      env("fingerprint", code, R"({"fingerprint":"AA:BB:)" + std::to_string(index) + "\"}"),
  };
  std::vector<std::string> from_receiver = {
      env("answer", code, R"({"ufrag":"v","pwd":"q","fingerprint":"g"})"),
      env("fingerprint", code, R"({"fingerprint":"CC:DD"})"),
  };
  for (int i = 0; i < 4; ++i) {
    from_sender.push_back(env("candidate", code, R"({"candidate":"s)" + std::to_string(i) + "\"}"));
    from_receiver.push_back(env("candidate", code, R"({"candidate":"r)" + std::to_string(i) + "\"}"));
  }
  for (std::size_t i = 0; i < from_sender.size(); ++i) {
    if (!co_await send(s, from_sender[i], t)) co_return fail();
    if (co_await recv(r, t) != from_sender[i]) co_return fail();
    if (!co_await send(r, from_receiver[i], t)) co_return fail();
    if (co_await recv(s, t) != from_receiver[i]) co_return fail();
  }
  const std::string bye = env("bye", code, "{}");
  if (!co_await send(s, bye, t)) co_return fail();
  if (co_await recv(r, t) != bye) co_return fail();
  if (co_await recv(r, t) != R"({"type":"bye","code":")" + code + "\"}") co_return fail();
  t.pairs_done.fetch_add(1);
  store_max(t.last_done_us, t.since_start_us());
  boost::system::error_code ec;
  s.next_layer().close(ec);
  r.next_layer().close(ec);
}

std::uint64_t status_kib(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + n, nullptr, 10);
  }
  return 0;
}
std::uint64_t peak_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

std::uint64_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::uint64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// --- attack -------------------------------------------------------------------------------

struct Attack {
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> cut{0};  // closed by the hub
};

enum class AttackForm { mixed, http1, h2, ws };

std::optional<AttackForm> parse_form(std::string_view text) {
  if (text == "mixed") return AttackForm::mixed;
  if (text == "http1") return AttackForm::http1;
  if (text == "h2") return AttackForm::h2;
  if (text == "ws") return AttackForm::ws;
  return std::nullopt;
}

// What the `kind`th connection of a form sends before it goes quiet (`ws`: its upgrade).
std::string unfinished_bytes(AttackForm form, std::size_t kind) {
  static const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  static const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  // HEADERS on stream 1 without END_HEADERS: POST, http, /, :authority x; no CONTINUATION follows.
  static const std::string headers("\x00\x00\x06\x01\x00\x00\x00\x00\x01\x83\x86\x84\x41\x01x", 15);
  static const std::string upgrade(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  if (form == AttackForm::ws) return upgrade;  // then silent: no join, no frame at all
  if (form == AttackForm::http1) kind = 1;
  if (form == AttackForm::h2) kind = 2 + kind % 2;
  switch (kind % 4) {
    case 0: return {};                                           // HTTP/1.1, nothing sent
    case 1: return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n";   // headers never finished
    case 2: return preface + settings;                           // HTTP/2, no stream
    default: return preface + settings + headers;                // HTTP/2, a header block left open
  }
}

asio::awaitable<void> hold_unfinished(asio::ip::address source, std::uint16_t port, AttackForm form,
                                      std::size_t kind, std::chrono::milliseconds reopen, Attack& a) {
  auto ex = co_await asio::this_coro::executor;
  const std::string bytes = unfinished_bytes(form, kind);
  for (;;) {
    tcp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    if (!ec) bind_source(sock, source, ec);
    if (!ec) {
      auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
      ec = cec;
    }
    if (!ec) {
      a.opened.fetch_add(1);
      if (!bytes.empty()) co_await asio::async_write(sock, asio::buffer(bytes), kTuple);
      // Whatever the hub sends (a 101, a busy frame, its close) is read and left unanswered.
      std::array<char, 512> sink{};
      for (;;) {
        auto [rec, n] = co_await sock.async_read_some(asio::buffer(sink), kTuple);
        (void)n;
        if (rec) break;
      }
      a.cut.fetch_add(1);
    }
    asio::steady_timer pause(ex, reopen);
    co_await pause.async_wait(kTuple);
  }
}

struct Probe {
  std::atomic<std::uint64_t> relayed_bytes{0};
  std::atomic<std::uint64_t> new_pairs{0};
  std::atomic<std::uint64_t> slowest_new_pair_us{0};
  std::atomic<std::uint64_t> last_new_pair_us{0};
  std::atomic<std::uint64_t> new_pair_failures{0};
};

// Opens and joins a pair under `code`; true once both sides saw peerJoined.
asio::awaitable<bool> open_pair(Ws& s, Ws& r, const std::string& code, asio::ip::address src, std::uint16_t port,
                                Totals& t) {
  auto join = [&](const std::string& role) {
    return R"({"type":"join","code":")" + code + R"(","role":")" + role + R"(","payload":{"code":")" + code +
           R"(","role":")" + role + "\"}}";
  };
  const std::string peer_joined = R"({"type":"peerJoined","code":")" + code + "\"}";
  const std::string js = join("sender"), jr = join("receiver");
  if (!co_await open_ws(s, src, port) || !co_await open_ws(r, src, port)) co_return false;
  if (!co_await send(s, js, t) || !co_await send(r, jr, t)) co_return false;
  auto got_s = co_await recv(s, t);
  auto got_r = co_await recv(r, t);
  co_return got_s == peer_joined && got_r == peer_joined;
}

// The established pair: the receiver echoes every frame, the sender keeps 8 in flight.
asio::awaitable<void> relay_steadily(std::uint16_t port, Probe& p, Totals& t, std::atomic<bool>& up) {
  auto ex = co_await asio::this_coro::executor;
  Ws s(ex), r(ex);
  const std::string code = "steady";
  auto opening = open_pair(s, r, code, asio::ip::make_address("127.3.0.1"), port, t);
  if (!co_await std::move(opening)) co_return;
  up = true;
  auto echo = [&]() -> asio::awaitable<void> {
    beast::flat_buffer b;
    for (;;) {
      auto [ec, n] = co_await r.async_read(b, kTuple);
      if (ec) co_return;
      r.binary(true);
      auto [wec, wn] = co_await r.async_write(b.data(), kTuple);
      (void)wn;
      if (wec) co_return;
      b.consume(n);
    }
  };
  asio::co_spawn(ex, echo(), asio::detached);
  const std::string frame(16 * 1024, 'x');
  s.binary(true);
  auto write_one = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await s.async_write(asio::buffer(frame), kTuple);
    (void)n;
    co_return !ec;
  };
  for (int i = 0; i < 8; ++i) {
    if (!co_await write_one()) co_return;
  }
  beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await s.async_read(b, kTuple);
    if (ec) co_return;
    b.consume(n);
    p.relayed_bytes.fetch_add(n);
    if (!co_await write_one()) co_return;
  }
}

// A new pair every 5 s, each from an address of its own.
asio::awaitable<void> probe_new_pairs(std::uint16_t port, Probe& p, Totals& t) {
  auto ex = co_await asio::this_coro::executor;
  for (std::uint32_t i = 1;; ++i) {
    const auto at = Clock::now();
    {
      Ws s(ex), r(ex);
      const std::string code = "probe-" + std::to_string(i);
      auto opening = open_pair(s, r, code, asio::ip::address(asio::ip::address_v4(0x7F040000u + i)), port, t);
      const bool ok = co_await std::move(opening);
      const auto us = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - at).count());
      if (ok) {
        p.new_pairs.fetch_add(1);
        p.last_new_pair_us = us;
        store_max(p.slowest_new_pair_us, us);
      } else {
        p.new_pair_failures.fetch_add(1);
      }
    }
    asio::steady_timer pause(ex, std::chrono::seconds(5));
    co_await pause.async_wait(kTuple);
  }
}

// The clients' processors (this thread's) as the users' and the attackers' shares; both the
// whole set when there are fewer than two.
std::pair<cpu_set_t, cpu_set_t> split_clients() {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return {all, all};
  const int n = CPU_COUNT(&all);
  if (n < 2) return {all, all};
  cpu_set_t users, attackers;
  CPU_ZERO(&users);
  CPU_ZERO(&attackers);
  int seen = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &all)) continue;
    if (seen++ < std::max(1, n / 2)) CPU_SET(c, &users);
    else CPU_SET(c, &attackers);
  }
  return {users, attackers};
}

// "11-12" or "13" or "11,13".
std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ',';
    out += std::to_string(c);
    if (last > c) out += '-' + std::to_string(last);
    c = last;
  }
  return out.empty() ? "any" : out;
}

// The `p`th of 100 of `v` (nearest rank); 0 for none.
std::uint64_t percentile(std::vector<std::uint64_t> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = (static_cast<std::size_t>(p) * v.size() + 99) / 100;
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// The quiet seconds counted before the attack and again after it (see run_attack).
constexpr int kQuietSeconds = 15;
// Between the attack's end and the seconds after: its connections leave the hub.
constexpr int kSettleSeconds = 5;
// Relayed before the seconds before are counted: the pair's first seconds ran at a few MiB/s
// on some runs (1.4-3.8 MiB/s medians, 140-190 MiB/s afterwards) and made any attack pass.
constexpr int kWarmUpSeconds = 5;

int run_attack(pid_t child, std::uint16_t port, std::size_t addresses, std::size_t per_address, int secs,
               std::chrono::milliseconds reopen, AttackForm form, std::string_view form_name, const cpu_set_t& hub_cpus) {
  Totals totals;
  Probe probe;
  std::atomic<bool> steady_up{false};
  asio::io_context probe_io;
  asio::co_spawn(probe_io, relay_steadily(port, probe, totals, steady_up), asio::detached);
  asio::co_spawn(probe_io, probe_new_pairs(port, probe, totals), asio::detached);
  std::vector<runtime::NamedThread> probe_threads;
  const auto [user_cpus, attacker_cpus] = split_clients();
  // One thread for the users: with one processor of their own, a second thread would only add
  // switches between the two. This thread (the sampling and the reading of the hub's /proc
  // entries, thousands of descriptors during the attack) goes with the attackers.
  probe_threads.emplace_back("bench-probe", [&] {
    (void)::sched_setaffinity(0, sizeof user_cpus, &user_cpus);
    probe_io.run();
  });
  (void)::sched_setaffinity(0, sizeof attacker_cpus, &attacker_cpus);
  std::printf("hub_load_bench: hub on processors %s, users on %s, attackers on %s\n", cpu_list(hub_cpus).c_str(),
              cpu_list(user_cpus).c_str(), cpu_list(attacker_cpus).c_str());

  auto line = [&](const char* phase, double at, std::uint64_t bytes_per_sec, Attack* a) {
    std::printf("  %-7s t=%5.1f s  hub fds %6llu  RSS %7.1f MiB  relay %7.1f MiB/s  new pair %.3f s (slowest %.3f s)",
                phase, at, static_cast<unsigned long long>(open_descriptors(child)),
                static_cast<double>(status_kib(child, "VmRSS:")) / 1024.0, static_cast<double>(bytes_per_sec) / 1048576.0,
                static_cast<double>(probe.last_new_pair_us.load()) / 1e6,
                static_cast<double>(probe.slowest_new_pair_us.load()) / 1e6);
    if (a) {
      std::printf("  attack conns opened %llu, cut %llu", static_cast<unsigned long long>(a->opened.load()),
                  static_cast<unsigned long long>(a->cut.load()));
    }
    std::printf("\n");
    std::fflush(stdout);
  };
  // One second's relayed bytes, per second of the time that really passed (a late wake-up of
  // this thread does not count as a faster or slower second), on a fixed schedule.
  // Each phase's bytes and time, summed over its seconds: the transfer's rate over the phase.
  struct Span {
    std::uint64_t bytes = 0;
    double secs = 0;
    double rate() const { return secs > 0 ? static_cast<double>(bytes) / secs : 0.0; }
  };
  Span span_before, span_during, span_after;
  Span* span = &span_before;
  auto next_tick = Clock::now();
  auto rate = [&] {
    const auto before = probe.relayed_bytes.load();
    const auto from = Clock::now();
    next_tick = std::max(next_tick + std::chrono::seconds(1), from + std::chrono::milliseconds(500));
    std::this_thread::sleep_until(next_tick);
    const auto bytes = probe.relayed_bytes.load() - before;
    const double took = std::chrono::duration<double>(Clock::now() - from).count();
    if (span) {
      span->bytes += bytes;
      span->secs += took;
    }
    return static_cast<std::uint64_t>(static_cast<double>(bytes) / took);
  };
  for (int i = 0; i < 50 && !steady_up.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!steady_up.load()) {
    std::fprintf(stderr, "hub_load_bench: the established pair did not come up\n");
    probe_io.stop();
    return 1;
  }
  std::printf("hub_load_bench attack (%.*s): %zu addresses x %zu unfinished connections for %d s (re-opened after %lld ms)\n",
              static_cast<int>(form_name.size()), form_name.data(), addresses, per_address, secs,
              static_cast<long long>(reopen.count()));
  const auto start = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::vector<std::uint64_t> seconds_before, seconds_during, seconds_after;
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
  next_tick = Clock::now();
  for (int i = 0; i < kQuietSeconds; ++i) seconds_before.push_back(rate());
  span = &span_during;
  const std::uint64_t before_rate = *std::max_element(seconds_before.begin(), seconds_before.end());
  line("before", since(), static_cast<std::uint64_t>(span_before.rate()), nullptr);
  const auto slowest_before_us = probe.slowest_new_pair_us.load();
  probe.slowest_new_pair_us = 0;

  std::uint64_t min_during = ~0ull;
  {
    Attack attack;
    asio::io_context attack_io;
    for (std::size_t a = 0; a < addresses; ++a) {
      const asio::ip::address src(asio::ip::address_v4(0x7F020000u + static_cast<std::uint32_t>(a) + 1));
      for (std::size_t c = 0; c < per_address; ++c) {
        asio::co_spawn(attack_io, hold_unfinished(src, port, form, c, reopen, attack), asio::detached);
      }
    }
    std::vector<runtime::NamedThread> attack_threads;
    for (int i = 0; i < 2; ++i) {
      attack_threads.emplace_back("bench-attack", [&] {
        (void)::sched_setaffinity(0, sizeof attacker_cpus, &attacker_cpus);
        attack_io.run();
      });
    }
    const auto attack_start = Clock::now();
    while (Clock::now() - attack_start < std::chrono::seconds(secs)) {
      const Span at = span_during;
      for (int i = 0; i < 5; ++i) {
        const auto one = rate();
        seconds_during.push_back(one);
        min_during = std::min(min_during, one);
      }
      const Span five{span_during.bytes - at.bytes, span_during.secs - at.secs};
      line("during", since(), static_cast<std::uint64_t>(five.rate()), &attack);
    }
    attack_io.stop();
  }  // every attacking connection closes here
  const auto slowest_during_us = probe.slowest_new_pair_us.load();
  // The quiet seconds after, once the attack's connections have gone from the hub too.
  span = nullptr;
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  span = &span_after;
  next_tick = Clock::now();
  for (int i = 0; i < kQuietSeconds; ++i) seconds_after.push_back(rate());
  span = nullptr;
  line("after", since(), static_cast<std::uint64_t>(span_after.rate()), nullptr);
  probe_io.stop();
  probe_threads.clear();

  // The established transfer keeps at least 0.8 of its rate: the bytes it moved over the
  // attack's time against the bytes over the quiet seconds before and after it. On a shared
  // machine the pair's rate drifts over a run by itself: without attack (`attack 1 1 60 100`)
  // its seconds ran at 106-304 MiB/s and the minute came to 0.88-0.94 of the seconds before in
  // three runs, and to 1.03 and 1.11 of the seconds after in the two that counted them;
  // in an http1 run that failed against the seconds before alone, the rate fell from 253 MiB/s
  // before to 166 during and was still 161 after the attack had gone. Counted on both sides, a
  // step anywhere in the run weighs on the baseline as it does on the attack's minute. The
  // seconds' spread (the slowest second, the 5th percentile) is printed beside it, but a single
  // second measures the machine as much as the hub.
  const Span quiet{span_before.bytes + span_after.bytes, span_before.secs + span_after.secs};
  const double rate_quiet = quiet.rate(), rate_during = span_during.rate();
  const bool kept_rate = !seconds_during.empty() && rate_during * 5 >= rate_quiet * 4;
  const bool ok = probe.new_pair_failures.load() == 0 && slowest_during_us <= 2'000'000 && min_during > 0 && kept_rate;
  std::printf("  new pairs %llu (failures %llu); slowest before the attack %.3f s, during %.3f s\n",
              static_cast<unsigned long long>(probe.new_pairs.load()),
              static_cast<unsigned long long>(probe.new_pair_failures.load()), static_cast<double>(slowest_before_us) / 1e6,
              static_cast<double>(slowest_during_us) / 1e6);
  std::printf("  established pair   %.1f MiB/s at its fastest second before; lowest second during the attack %.1f MiB/s (%.2f of it)\n",
              static_cast<double>(before_rate) / 1048576.0, static_cast<double>(min_during) / 1048576.0,
              before_rate ? static_cast<double>(min_during) / static_cast<double>(before_rate) : 0.0);
  std::vector<std::uint64_t> seconds_quiet = seconds_before;
  seconds_quiet.insert(seconds_quiet.end(), seconds_after.begin(), seconds_after.end());
  const auto median_quiet = percentile(seconds_quiet, 50);
  const auto low_during = percentile(seconds_during, 5);
  std::printf("  its seconds        quiet (%zu): median %.1f MiB/s; during (%zu): 5th percentile %.1f, "
              "median %.1f MiB/s; 5th percentile during / median quiet %.2f\n",
              seconds_quiet.size(), static_cast<double>(median_quiet) / 1048576.0, seconds_during.size(),
              static_cast<double>(low_during) / 1048576.0,
              static_cast<double>(percentile(seconds_during, 50)) / 1048576.0,
              median_quiet ? static_cast<double>(low_during) / static_cast<double>(median_quiet) : 0.0);
  auto list = [](const char* phase, const std::vector<std::uint64_t>& v) {
    std::printf("  seconds %-6s    ", phase);
    for (const auto one : v) std::printf(" %.0f", static_cast<double>(one) / 1048576.0);
    std::printf(" MiB/s\n");
  };
  list("before", seconds_before);
  list("during", seconds_during);
  list("after", seconds_after);
  auto of = [&](double base) { return base > 0 ? rate_during / base : 0.0; };
  std::printf("  its rate           quiet %.1f MiB/s (before %.1f over %.1f s, after %.1f over %.1f s), during %.1f MiB/s "
              "over %.1f s: %.2f of it (%.2f of the rate before, %.2f of the rate after)\n",
              rate_quiet / 1048576.0, span_before.rate() / 1048576.0, span_before.secs, span_after.rate() / 1048576.0,
              span_after.secs, rate_during / 1048576.0, span_during.secs, of(rate_quiet), of(span_before.rate()),
              of(span_after.rate()));
  std::printf("  result             %s\n", ok ? "served throughout" : "NEW PAIRS SLOW OR TRANSFER BELOW 0.8 OF ITS RATE");
  return ok ? 0 : 1;
}

// User and system time of every thread of `pid` so far, in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    const auto end = text.find(' ', at);
    fields.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 13) return 0;  // fields 3..15 of stat(5): utime and stime are the last two
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / ticks;
}

int run_relay(pid_t child, std::uint16_t port, std::uint64_t mib) {
  Totals totals;
  Probe probe;
  std::atomic<bool> steady_up{false};
  asio::io_context io;
  asio::co_spawn(io, relay_steadily(port, probe, totals, steady_up), asio::detached);
  std::vector<runtime::NamedThread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back("bench-probe", [&] { io.run(); });
  for (int i = 0; i < 50 && !steady_up.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!steady_up.load()) {
    std::fprintf(stderr, "hub_load_bench: the established pair did not come up\n");
    io.stop();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the start
  const auto bytes_at = probe.relayed_bytes.load();
  const double cpu_at = process_cpu_seconds(child);
  const auto start = Clock::now();
  const std::uint64_t want = mib << 20;
  while (probe.relayed_bytes.load() - bytes_at < want && Clock::now() - start < std::chrono::minutes(4)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = process_cpu_seconds(child) - cpu_at;
  const auto echoed = probe.relayed_bytes.load() - bytes_at;
  io.stop();
  threads.clear();
  const double crossed_gib = 2.0 * static_cast<double>(echoed) / 1073741824.0;
  std::printf("hub_load_bench relay: %.1f MiB echoed in %.2f s (%.1f MiB/s each way)\n",
              static_cast<double>(echoed) / 1048576.0, secs, static_cast<double>(echoed) / 1048576.0 / secs);
  std::printf("  hub processor time %.2f s for %.2f GiB across it: %.3f s per GiB (%.2f processors busy)\n", cpu,
              crossed_gib, crossed_gib > 0 ? cpu / crossed_gib : 0.0, cpu / secs);
  return echoed >= want ? 0 : 1;
}

// The hub and its clients on processors of their own, as a hub and the users who reach it run on
// different machines: sharing every processor, the clients' thousands of handshakes and the
// hub's would each be counted in the other's times. The hub takes the first half of the
// processors the bench may use (one worker thread each), the clients the rest.
struct ProcessorSplit {
  cpu_set_t hub{};
  cpu_set_t clients{};
  unsigned hub_count = 0;
  unsigned client_count = 0;
};

std::optional<ProcessorSplit> split_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.size() < 4) return std::nullopt;
  ProcessorSplit split;
  CPU_ZERO(&split.hub);
  CPU_ZERO(&split.clients);
  std::size_t hub_cpus = (cpus.size() + 1) / 2;
  if (const char* n = std::getenv("NILVO_BENCH_HUB_CPUS")) {
    hub_cpus = std::clamp<std::size_t>(std::strtoul(n, nullptr, 10), 1, cpus.size() - 1);
  }
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    if (i < hub_cpus) {
      CPU_SET(cpus[i], &split.hub);
      ++split.hub_count;
    } else {
      CPU_SET(cpus[i], &split.clients);
      ++split.client_count;
    }
  }
  return split;
}

[[noreturn]] void run_hub_child(int fd, const std::optional<ProcessorSplit>& split) {
  if (split) {
    (void)::sched_setaffinity(0, sizeof split->hub, &split->hub);
    ::setenv("NILVO_WORKER_THREADS", std::to_string(split->hub_count).c_str(), 0);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
  // The QUIC engine's I/O threads, as nilvod (the hub's program) has them: its WebSocket
  // sessions live there.
  transport::quic::Engine quic_engine;
  quic_engine.install();
  runtime::Runtime rt;
  // NILVO_BENCH_ADMISSION_POOL=1: admission on lower-priority threads of its own.
  const char* pool = std::getenv("NILVO_BENCH_ADMISSION_POOL");
  const bool pooled_admission = pool != nullptr && std::string_view(pool) == "1";
  tcp::acceptor acceptor(rt.context());
  acceptor.assign(tcp::v4(), fd);
  // The hub's limits as a deployment sets them (NILVO_HTTP_CONNS and the like), defaults else.
  signal_server::HubConfig config;
  (void)signal_server::apply_hub_env(config);
  auto built = signal_server::hub_router(config);
  if (!built) std::_Exit(3);
  // NILVO_BENCH_ADMISSION_BUDGET=1: serve_hub, admission within its budget (the settings varied
  // by NILVO_BENCH_ADMISSION_SHARE, _WINDOW_US, _YIELD=0|1 and _CONSERVING=0|1).
  const char* budgeted = std::getenv("NILVO_BENCH_ADMISSION_BUDGET");
  signal_server::AdmissionBudget budget;
  if (const char* share = std::getenv("NILVO_BENCH_ADMISSION_SHARE")) budget.share = std::strtod(share, nullptr);
  if (const char* us = std::getenv("NILVO_BENCH_ADMISSION_WINDOW_US")) budget.window = std::chrono::microseconds(std::atoll(us));
  if (const char* y = std::getenv("NILVO_BENCH_ADMISSION_YIELD")) budget.yield = std::string_view(y) == "1";
  if (const char* c = std::getenv("NILVO_BENCH_ADMISSION_CONSERVING")) budget.conserving = std::string_view(c) == "1";
  if (budgeted == nullptr || std::string_view(budgeted) != "1") budget.share = 0;
  std::shared_ptr<runtime::TimeBudget> shares;
  if (pooled_admission) {
    rt.spawn_detached(signal_server::serve_hub_http(std::move(acceptor), built->router, signal_server::hub_server_options(config)));
  } else if (budget.share > 0) {
    shares = signal_server::admission_budget(rt.context().get_executor(), budget);
    rt.spawn_detached(signal_server::serve_hub(std::move(acceptor), built->router, signal_server::hub_server_options(config), shares));
  } else {
    rt.spawn_detached(net::serve_http(std::move(acceptor), built->router, signal_server::hub_server_options(config)));
  }
  rt.start();
  if (!shares) {
    for (;;) pause();
  }
  // What admission took: every 5 s, the handlers run within the budget, those that waited for
  // a later window, and the processor time they took.
  for (std::uint64_t last_ns = 0;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto st = shares->stats();
    const auto ns = static_cast<std::uint64_t>(st.spent.count());
    std::fprintf(stderr, "  hub admission: %llu handlers, %llu put off, %.0f ms of processor time in the last 5 s (window %lld us, share %.2f%s)\n",
                 static_cast<unsigned long long>(st.handlers), static_cast<unsigned long long>(st.put_off),
                 static_cast<double>(ns - last_ns) / 1e6, static_cast<long long>(budget.window.count()), budget.share,
                 budget.yield ? ", yielding" : "");
    last_ns = ns;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto printing = nilvo::runtime::print_events_to_stderr();
  const bool relay_only = argc > 1 && std::string(argv[1]) == "relay";
  const bool attack = relay_only || (argc > 1 && std::string(argv[1]) == "attack");
  if (attack) {
    --argc;
    ++argv;
  }
  std::size_t pairs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : (attack ? 128 : 1000);
  std::size_t addresses = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : (attack ? 64 : 50);
  int deadline_secs = argc > 3 ? std::atoi(argv[3]) : (attack ? 60 : 120);
  const std::string_view form_name = attack && argc > 5 ? argv[5] : "mixed";
  const auto form = parse_form(form_name);
  if (!form) {
    std::fprintf(stderr, "hub_load_bench: the attack's form is mixed, http1, h2 or ws\n");
    return 2;
  }
  if (!attack && (pairs == 0 || addresses == 0 || pairs * 2 / addresses >= 64)) {
    std::fprintf(stderr, "hub_load_bench: need at most 63 sessions per address\n");
    return 2;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  // Every session of the load form connects at once: the hub is sized for that burst as the
  // README tells a hub that takes such bursts, with room for all of them among its connections
  // that are not yet sessions (NILVO_HTTP_CONNS, never below its default, unless the caller sets
  // it; the hub keeps it within half its descriptors). At the default 4,096 (and as many again waiting unread), a burst of
  // 10,000 connects from 200 addresses had 1,401 of them closed unread before their handshake.
  if (!attack && std::getenv("NILVO_HTTP_CONNS") == nullptr) {
    const std::uint64_t burst = std::max<std::uint64_t>(2 * pairs, signal_server::HubConfig{}.http_conns);
    ::setenv("NILVO_HTTP_CONNS", std::to_string(burst).c_str(), 1);
  }
  if (!attack) {
    signal_server::HubConfig config;
    (void)signal_server::apply_hub_env(config);
    const auto options = signal_server::hub_server_options(config);
    std::printf("hub_load_bench: the hub takes %zu connections that are not yet sessions (%zu per address) and "
                "holds %zu more unread while they are taken\n",
                options.pending.total, options.pending.per_address, options.pending.waiting);
    std::fflush(stdout);  // before the hub's fork
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, net::kListenBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("hub_load_bench: listen");
    return 2;
  }
  std::uint16_t port = ntohs(sa.sin_port);
  const auto split = split_processors();
  pid_t child = fork();
  if (child == 0) run_hub_child(fd, split);
  ::close(fd);
  if (split) (void)::sched_setaffinity(0, sizeof split->clients, &split->clients);  // threads started from here inherit it
  const unsigned client_threads = split ? split->client_count : std::max(4u, std::thread::hardware_concurrency());
  std::uint64_t idle_kib = 0;
  for (int i = 0; i < 50 && idle_kib == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    idle_kib = peak_kib(child);
  }

  if (relay_only) return run_relay(child, port, argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096);
  if (attack) {
    const auto reopen = std::chrono::milliseconds(argc > 4 ? std::atoll(argv[4]) : 100);
    cpu_set_t hub_cpus;
    CPU_ZERO(&hub_cpus);
    if (split) hub_cpus = split->hub;
    return run_attack(child, port, pairs, addresses, deadline_secs, reopen, *form, form_name, hub_cpus);
  }

  const std::uint64_t idle_fds = open_descriptors(child);
  std::atomic<std::uint64_t> peak_fds{idle_fds};
  std::atomic<bool> sampling{true};
  runtime::NamedThread sampler("bench-sampler", [&] {
    while (sampling.load()) {
      store_max(peak_fds, open_descriptors(child));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  Totals totals;
  // One event loop per client thread: a single loop run by many threads spends the burst in its
  // own lock and wake-ups, and its clients' delays would be counted against the hub.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (unsigned i = 0; i < client_threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  auto source = [&](std::size_t i) {
    std::size_t a = i % addresses;
    return asio::ip::address(asio::ip::address_v4(0x7F010000u + static_cast<std::uint32_t>(a) + 1));
  };
  totals.start = Clock::now();
  for (std::size_t i = 0; i < pairs; ++i) {
    // A strand per pair: its two sides' first reads run side by side.
    asio::co_spawn(asio::make_strand(*ios[i % ios.size()]), run_pair(i, source(2 * i), source(2 * i + 1), port, totals),
                   asio::detached);
  }
  {
    // A client thread per processor of the clients' share.
    std::vector<runtime::NamedThread> threads;
    for (auto& one : ios) {
      threads.emplace_back("bench-worker", [&, io = one.get()] { io->run_for(std::chrono::seconds(deadline_secs)); });
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - totals.start).count();
  sampling = false;
  sampler.join();
  std::uint64_t hub_peak = peak_kib(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  const auto done = totals.pairs_done.load();
  const auto refused = totals.pairs_refused.load();
  const double done_secs = static_cast<double>(totals.last_done_us.load()) / 1e6;
  bool ok = done + refused == pairs && totals.failures.load() == 0 && totals.refusals_over_1s.load() == 0;
  std::printf("hub_load_bench: %zu pairs (%zu sessions) from %zu addresses in %.2f s\n", pairs, pairs * 2,
              addresses, secs);
  std::printf("  completed pairs    %llu in %.2f s: %.0f pairs/s (failures %llu, %llu of them at connect)\n",
              static_cast<unsigned long long>(done), done_secs,
              done_secs > 0 ? static_cast<double>(done) / done_secs : 0.0,
              static_cast<unsigned long long>(totals.failures.load()),
              static_cast<unsigned long long>(totals.connect_failures.load()));
  for (const auto& [why, n] : totals.open_failures.counts) {
    std::printf("  sides not opened   %llu: %s\n", static_cast<unsigned long long>(n), why.c_str());
  }
  std::printf("  slowest open       %.3f s from connect to the 101 (an admitted pair)\n",
              static_cast<double>(totals.slowest_open_us.load()) / 1e6);
  std::printf("  refused pairs      %llu: busy frame at the latest %.3f s after connect (%.3f s after the 101), "
              "%llu refusals over 1 s\n",
              static_cast<unsigned long long>(refused),
              static_cast<double>(totals.slowest_refusal_us.load()) / 1e6,
              static_cast<double>(totals.slowest_refusal_after_open_us.load()) / 1e6,
              static_cast<unsigned long long>(totals.refusals_over_1s.load()));
  std::printf("  messages sent      %llu, received %llu\n", static_cast<unsigned long long>(totals.sent.load()),
              static_cast<unsigned long long>(totals.received.load()));
  std::printf("  hub peak RSS       %.1f MiB (idle %.1f MiB)\n", static_cast<double>(hub_peak) / 1024.0,
              static_cast<double>(idle_kib) / 1024.0);
  std::printf("  hub descriptors    peak %llu (idle %llu)\n", static_cast<unsigned long long>(peak_fds.load()),
              static_cast<unsigned long long>(idle_fds));
  std::printf("  result             %s\n", ok ? "no lost message" : "LOSS OR FAILURE");
  return ok ? 0 : 1;
}
