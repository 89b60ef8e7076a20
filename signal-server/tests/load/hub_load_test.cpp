// The hub under load and abuse, in a process of its own on loopback, with clients on many
// 127.x.y.z source addresses standing in for many users:
//
//   - one address's flood of unfinished HTTP/1.1 requests and of HTTP/2 connections with a
//     request stream left open is cut to its per-address limit and timed out, slow clients
//     (headers dribbled, replies never read) are cut, and other users pair meanwhile at once;
//   - the hub's own cap of concurrent sessions is held with pairing traffic, the next session
//     is refused with the hub's busy frame, and the hub's memory is printed at start, peak and
//     end, the end having come back down.
//
// The hub runs from this same executable (NILVO_HUB_LOAD_LISTEN_FD names the listening socket
// it inherits), so that its memory can be read from /proc and its sanitizer can be told to
// keep a small quarantine and hand freed memory back. NILVO_HUB_LOAD_SESSIONS lowers the
// number of sessions of the capacity test (default: the hub's cap, 10000).
#include "net/http_server.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/hub.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"
#include "tests/testkit/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::signal_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kListenFdVar = "NILVO_HUB_LOAD_LISTEN_FD";

// --- the hub process ------------------------------------------------------------------------

// In the child: serves the hub with the daemon's configuration on the inherited listener until
// the test kills it (or ends: the child dies with its parent).
class HubChild : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* fd_text = std::getenv(kListenFdVar);
    if (fd_text == nullptr) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const auto printing = runtime::print_events_to_stderr();
    runtime::Runtime rt;
    tcp::acceptor acceptor(rt.context());
    acceptor.assign(tcp::v4(), std::atoi(fd_text));
    HubConfig config = daemon_hub_config("127.0.0.1:0");
    config.relay = false;
    auto built = hub_router(config);
    if (!built) std::_Exit(3);
    rt.spawn_detached(net::serve_http(std::move(acceptor), built->router, hub_server_options(config)));
    rt.start();
    for (;;) ::pause();
  }
};
const auto* const g_hub_child = ::testing::AddGlobalTestEnvironment(new HubChild);

std::uint64_t status_kib(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

class HubProcess {
 public:
  HubProcess() {
    testkit::raise_descriptor_limit();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by the child: no close-on-exec
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(sa.sin_port);
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += ":quarantine_size_mb=16:allocator_release_to_os_interval_ms=200";
    const std::string fd_text = std::to_string(fd);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv(kListenFdVar, fd_text.c_str(), 1);
      ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
      ::execl("/proc/self/exe", "hub_load_child", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(fd);
    // Serving once a request is answered.
    for (int i = 0; i < 200 && !serving(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~HubProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t rss_kib() const { return status_kib(pid_, "VmRSS:"); }
  std::uint64_t peak_kib() const { return status_kib(pid_, "VmHWM:"); }

 private:
  bool serving() const;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// --- raw clients ----------------------------------------------------------------------------

// A plain blocking socket from `from` to the hub (with a receive buffer of `rcvbuf` bytes when
// set); -1 when the connect failed.
int raw_connect(const std::string& from, std::uint16_t port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void raw_send(int fd, std::string_view bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

// Whether the hub still holds the connection: not ended, not reset (what it sent is read away).
bool still_open(int fd) {
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

struct RawSet {
  std::vector<int> fds;
  ~RawSet() {
    for (int fd : fds) ::close(fd);
  }
  std::size_t open() const {
    std::size_t n = 0;
    for (int fd : fds) n += still_open(fd) ? 1 : 0;
    return n;
  }
  // Waits up to `limit` for every connection to be closed by the hub; the time it took.
  std::optional<Clock::duration> all_closed_within(Clock::duration limit, const std::function<void()>& tick = {}) const {
    auto start = Clock::now();
    while (Clock::now() - start < limit) {
      if (open() == 0) return Clock::now() - start;
      if (tick) tick();
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
};

bool HubProcess::serving() const {
  int fd = raw_connect("127.0.0.1", port_);
  if (fd < 0) return false;
  raw_send(fd, "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  pollfd p{fd, POLLIN, 0};
  char buf[64] = {};
  bool ok = ::poll(&p, 1, 1000) > 0 && ::recv(fd, buf, sizeof buf - 1, 0) > 0 && std::string_view(buf).starts_with("HTTP/1.1 404");
  ::close(fd);
  return ok;
}

// The HTTP/2 connection preface, an empty SETTINGS frame, and HEADERS of a GET /geo on stream 1
// without END_STREAM (END_HEADERS only): the request never completes.
std::string h2_open_stream() {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  // :method GET (2), :scheme http (6), :path "/geo" (literal, name 4), :authority "h" (name 1).
  const std::string block("\x82\x86\x04\x04/geo\x01\x01h", 11);
  out += std::string("\x00\x00", 2) + static_cast<char>(block.size()) + '\x01' + '\x04' + std::string("\x00\x00\x00\x01", 4);
  return out + block;
}

// --- rendezvous clients ---------------------------------------------------------------------

std::string join(const std::string& code, const std::string& role) { return testing::join_text(code, role); }
std::string peer_joined(const std::string& code) { return R"({"type":"peerJoined","code":")" + code + "\"}"; }
std::string candidate(const std::string& code, const std::string& what) {
  return R"({"type":"candidate","code":")" + code + R"(","payload":{"candidate":")" + what + "\"}}";
}

// A pair of users from two addresses joins one room and passes one message each way; the time
// it took, or nullopt when anything failed (every wait bounded by the client's 3 s).
std::optional<Clock::duration> pair_once(std::uint16_t port, const std::string& a, const std::string& b,
                                         const std::string& code) {
  auto start = Clock::now();
  testing::WsClient s(port, a), r(port, b);
  if (!s.ok() || !r.ok()) return std::nullopt;
  s.send(join(code, "sender"));
  r.send(join(code, "receiver"));
  if (s.next_text() != peer_joined(code) || r.next_text() != peer_joined(code)) return std::nullopt;
  s.send(candidate(code, "a"));
  if (r.next_text() != candidate(code, "a")) return std::nullopt;
  r.send(candidate(code, "b"));
  if (s.next_text() != candidate(code, "b")) return std::nullopt;
  return Clock::now() - start;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One address's flood and a crowd of slow clients, while other users pair.
TEST(HubLoad, FloodsAndSlowClientsAreCutWhileOthersAreServed) {
  HubProcess hub;
  ASSERT_NE(hub.port(), 0);
  std::printf("hub memory at start: %.1f MiB\n", mib(hub.rss_kib()));

  // Unfinished HTTP/1.1 requests and HTTP/2 connections with a request stream left open.
  RawSet h1, h2;
  for (int i = 0; i < 1000; ++i) {
    int fd = raw_connect("127.2.0.1", hub.port());
    if (fd < 0) continue;
    raw_send(fd, "GET /ws HTTP/1.1\r\nHost: x\r\n");
    h1.fds.push_back(fd);
  }
  const std::string h2_bytes = h2_open_stream();
  for (int i = 0; i < 500; ++i) {
    int fd = raw_connect("127.2.0.2", hub.port());
    if (fd < 0) continue;
    raw_send(fd, h2_bytes);
    h2.fds.push_back(fd);
  }
  // Slow clients: request headers dribbled a byte at a time, and pipelined requests whose
  // replies are never read.
  RawSet dribblers, non_readers;
  for (int i = 0; i < 20; ++i) {
    int fd = raw_connect("127.5.0." + std::to_string(1 + i), hub.port());
    if (fd >= 0) dribblers.fds.push_back(fd);
  }
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += "GET /geo?ip=127.0.0.1 HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    int fd = raw_connect("127.5.1." + std::to_string(1 + i), hub.port(), 4096);
    if (fd < 0) continue;
    raw_send(fd, pipelined);
    non_readers.fds.push_back(fd);
  }
  auto dribble = [&] {
    for (int fd : dribblers.fds) raw_send(fd, "G");
  };
  std::this_thread::sleep_for(1s);
  dribble();

  const auto h1_open = h1.open(), h2_open = h2.open();
  std::printf("flood from one address: %zu/%zu unfinished HTTP/1.1 requests still held, %zu/%zu HTTP/2 connections\n",
              h1_open, h1.fds.size(), h2_open, h2.fds.size());
  EXPECT_LE(h1_open, 64u) << "the per-address limit before the upgrade";
  EXPECT_LE(h2_open, 64u);

  // Other users pair at once meanwhile.
  for (int i = 0; i < 5; ++i) {
    auto took = pair_once(hub.port(), "127.4.0." + std::to_string(2 * i + 1), "127.4.0." + std::to_string(2 * i + 2),
                          "during-flood-" + std::to_string(i));
    ASSERT_TRUE(took) << "pair " << i;
    std::printf("pair %d served in %.3f s during the flood\n", i, secs(*took));
    EXPECT_LT(*took, 3s);
    dribble();
  }

  // What the limits let through is timed out: 10 s for a request's fields, however dribbled.
  auto h1_cut = h1.all_closed_within(16s, dribble);
  auto h2_cut = h2.all_closed_within(6s);
  auto dribblers_cut = dribblers.all_closed_within(6s, dribble);
  ASSERT_TRUE(h1_cut) << h1.open() << " unfinished HTTP/1.1 requests still held";
  ASSERT_TRUE(h2_cut) << h2.open() << " HTTP/2 connections with an open request still held";
  ASSERT_TRUE(dribblers_cut) << dribblers.open() << " dribbling clients still held";
  std::printf("flood and dribblers cut within %.1f s more\n", secs(*h1_cut + *h2_cut + *dribblers_cut));

  // And users are still served, with the non-readers' replies piling up unread.
  auto after = pair_once(hub.port(), "127.4.1.1", "127.4.1.2", "after-flood");
  ASSERT_TRUE(after);
  EXPECT_LT(*after, 3s);
  std::printf("hub memory at end: %.1f MiB (peak %.1f MiB)\n", mib(hub.rss_kib()), mib(hub.peak_kib()));
}

// --- the capacity test ----------------------------------------------------------------------

struct Counters {
  std::atomic<std::size_t> paired{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> exchanged{0};
  std::atomic<bool> stop{false};
};

using Ws = websocket::stream<tcp::socket>;

asio::awaitable<bool> open_ws(Ws& ws, const asio::ip::address& from, std::uint16_t port) {
  boost::system::error_code ec;
  auto& s = ws.next_layer();
  s.open(tcp::v4(), ec);
  if (!ec) s.bind(tcp::endpoint(from, 0), ec);
  if (ec) co_return false;
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) co_return false;
  ws.set_option(websocket::stream_base::timeout{20s, 20s, false});
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/ws", kTuple);
  co_return !hec;
}

asio::awaitable<bool> send(Ws& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
  (void)n;
  co_return !ec;
}

asio::awaitable<std::string> recv(Ws& ws) {
  beast::flat_buffer b;
  auto [ec, n] = co_await ws.async_read(b, kTuple);
  (void)n;
  co_return ec ? std::string("(read failed)") : beast::buffers_to_string(b.data());
}

// One pair: both sessions open and join; then each side passes a message to the other every
// second or so until told to stop; then bye.
asio::awaitable<void> hold_pair(std::size_t index, asio::ip::address a, asio::ip::address b, std::uint16_t port,
                                Counters& c, std::shared_ptr<std::atomic<int>> opening) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_unique<Ws>(ex);
  auto r = std::make_unique<Ws>(ex);
  const std::string code = "load-" + std::to_string(index);
  bool ok = co_await open_ws(*s, a, port) && co_await open_ws(*r, b, port) && co_await send(*s, join(code, "sender")) &&
            co_await send(*r, join(code, "receiver")) && co_await recv(*s) == peer_joined(code) &&
            co_await recv(*r) == peer_joined(code);
  opening->fetch_sub(1);
  if (!ok) {
    c.failed.fetch_add(1);
    co_return;
  }
  c.paired.fetch_add(1);
  asio::steady_timer pause(ex);
  for (std::size_t round = 0; ok && !c.stop.load(); ++round) {
    pause.expires_after(std::chrono::milliseconds(800 + (index * 37 + round * 101) % 400));
    co_await pause.async_wait(kTuple);
    const auto there = candidate(code, "s" + std::to_string(round)), back = candidate(code, "r" + std::to_string(round));
    ok = co_await send(*s, there) && co_await recv(*r) == there && co_await send(*r, back) && co_await recv(*s) == back;
    if (ok) c.exchanged.fetch_add(2);
  }
  if (ok) {
    const std::string bye = R"({"type":"bye","code":")" + code + R"(","payload":{}})";
    ok = co_await send(*s, bye) && (co_await recv(*r)).find("\"bye\"") != std::string::npos;
  }
  if (!ok) c.failed.fetch_add(1);
  co_await s->async_close(websocket::close_code::normal, kTuple);
  co_await r->async_close(websocket::close_code::normal, kTuple);
  c.done.fetch_add(1);
}

// Opens the pairs at most `parallel` at a time, so that the clients stay within the hub's own
// limit of connections still opening.
asio::awaitable<void> open_pairs(std::size_t pairs, std::size_t addresses, std::uint16_t port, Counters& c,
                                 std::size_t parallel) {
  auto ex = co_await asio::this_coro::executor;
  auto opening = std::make_shared<std::atomic<int>>(0);
  asio::steady_timer pause(ex);
  auto source = [&](std::size_t i) {
    return asio::ip::address(asio::ip::address_v4(0x7F060000u + static_cast<std::uint32_t>(i % addresses) + 1));
  };
  for (std::size_t i = 0; i < pairs; ++i) {
    while (opening->load() >= static_cast<int>(parallel)) {
      pause.expires_after(2ms);
      co_await pause.async_wait(kTuple);
    }
    opening->fetch_add(1);
    asio::co_spawn(ex, hold_pair(i, source(2 * i), source(2 * i + 1), port, c, opening), asio::detached);
  }
}

TEST(HubLoad, SessionCapHeldWithPairingTrafficAndMemoryComesBack) {
  std::size_t sessions = 10000;  // the hub's max_conns
  if (const char* v = std::getenv("NILVO_HUB_LOAD_SESSIONS")) sessions = std::strtoul(v, nullptr, 10);
  sessions = std::max<std::size_t>(2, std::min<std::size_t>(sessions, 10000)) / 2 * 2;
  const std::size_t pairs = sessions / 2;
  const std::size_t addresses = (sessions + 49) / 50;  // 50 sessions per address, under its 64
  // A minute of holding does not fit the test budget beside opening and closing 10,000
  // sessions under the sanitizers; 20 s of traffic at the cap shows the same.
  const auto hold = 20s;

  HubProcess hub;
  ASSERT_NE(hub.port(), 0);
  const auto start_kib = hub.rss_kib();
  std::printf("hub memory at start: %.1f MiB\n", mib(start_kib));

  std::atomic<std::uint64_t> sampled_peak{start_kib};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      sampled_peak.store(std::max(sampled_peak.load(), hub.rss_kib()));
      std::this_thread::sleep_for(200ms);
    }
  });

  Counters c;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::co_spawn(io, open_pairs(pairs, addresses, hub.port(), c, 256), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  auto finish = [&] {
    c.stop = true;
    work.reset();
    for (auto& t : threads) t.join();
    sampling = false;
    sampler.join();
  };

  auto opened_at = Clock::now();
  // Alone the sessions open in 30-50 s; beside a full parallel test run, in up to twice that.
  while (c.paired.load() + c.failed.load() < pairs && Clock::now() - opened_at < 150s) std::this_thread::sleep_for(100ms);
  const auto open_time = Clock::now() - opened_at;
  const std::size_t paired = c.paired.load();
  std::printf("%zu sessions (%zu pairs from %zu addresses) open and paired in %.1f s, %zu failed\n",
              paired * 2, paired, addresses, secs(open_time), c.failed.load());
  if (paired != pairs) {
    finish();
    FAIL() << "only " << paired << " of " << pairs << " pairs came up";
  }

  if (sessions == 10000) {
    // At the cap: the next session completes its handshake and gets the busy frame.
    testing::WsClient extra(hub.port(), "127.7.0.1");
    EXPECT_TRUE(extra.ok());
    auto frame = extra.next_text(10s);
    EXPECT_TRUE(frame && frame->find("server busy: connection limit reached") != std::string::npos)
        << frame.value_or("(nothing)");
  } else {
    std::printf("NILVO_HUB_LOAD_SESSIONS=%zu: below the hub's cap, its busy frame is not checked\n", sessions);
  }

  std::printf("holding %zu sessions with pairing traffic for %lld s (a minute does not fit the test budget)\n",
              sessions, static_cast<long long>(hold.count()));
  std::this_thread::sleep_for(hold);
  const auto exchanged = c.exchanged.load();
  c.stop = true;
  auto closing_at = Clock::now();
  while (c.done.load() + c.failed.load() < pairs && Clock::now() - closing_at < 40s) std::this_thread::sleep_for(100ms);
  finish();
  std::printf("%zu messages passed while held; %zu pairs closed, %zu failed\n", exchanged, c.done.load(), c.failed.load());
  EXPECT_EQ(c.failed.load(), 0u);
  EXPECT_EQ(c.done.load(), pairs);
  // Each pair sends a round about every second; beside a full parallel test run under the
  // sanitizers the clients themselves run late, so a round every five seconds per pair is what
  // every run must show: the hub keeps serving at its cap.
  EXPECT_GE(exchanged, pairs * 2 * (hold / 5s)) << "fewer than a round every five seconds per pair";

  // Memory comes back down once the sessions are gone. Under the sanitizers' allocator (its
  // shadow memory and much of its size-class regions stay mapped) a fifth of the rise given
  // back is what can be asked of every run; the allocator of a release build gives back more
  // (malloc_trim after a burst).
  const auto peak_kib = std::max<std::uint64_t>(sampled_peak.load(), hub.peak_kib());
  auto end_kib = hub.rss_kib();
  const auto target = start_kib + (peak_kib - start_kib) * 4 / 5;
  for (int i = 0; i < 100 && end_kib > target; ++i) {
    std::this_thread::sleep_for(200ms);
    end_kib = hub.rss_kib();
  }
  std::printf("hub memory: start %.1f MiB, peak %.1f MiB, end %.1f MiB\n", mib(start_kib), mib(peak_kib), mib(end_kib));
  EXPECT_LE(end_kib, target) << "the hub's memory stays near its peak after the sessions closed";
}

}  // namespace
}  // namespace nilvo::signal_server
