// Load on the hub: many concurrent WebSocket sessions pairing in rooms on loopback.
//
//   hub_load_bench [pairs=1000] [addresses=50] [deadline_secs=120]
//
// The hub runs in a child process (so its peak memory can be read from /proc); the parent opens
// 2 x pairs sessions from `addresses` source addresses 127.1.x.y (at most 64 sessions and far
// fewer than 120 code changes per address, so the per-address cap and the join-code limiter
// hold with their real settings), lets every pair join its room, exchange offer, answer,
// fingerprints and candidates, and say bye, and checks that every message arrived unchanged.
// Prints pairs per second and the hub's peak resident memory; exit status 1 on any loss.

#include "runtime/named_thread.hpp"
#include "net/http_server.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/hub.hpp"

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

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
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

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace nilvo;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Totals {
  std::atomic<std::uint64_t> pairs_done{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> failures{0};
};

using Ws = websocket::stream<tcp::socket>;

asio::awaitable<bool> open_ws(Ws& ws, const asio::ip::address& source, std::uint16_t port) {
  boost::system::error_code ec;
  auto& s = ws.next_layer();
  s.open(tcp::v4(), ec);
  if (!ec) s.bind(tcp::endpoint(source, 0), ec);
  if (ec) co_return false;
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) co_return false;
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/ws", kTuple);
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

// One side's script: what it sends, in order, and what it expects to receive.
asio::awaitable<void> run_pair(std::size_t index, asio::ip::address src_s, asio::ip::address src_r,
                               std::uint16_t port, Totals& t) {
  auto ex = co_await asio::this_coro::executor;
  Ws s(ex), r(ex);
  const std::string code = "room-" + std::to_string(index);
  auto fail = [&] { t.failures.fetch_add(1); };
  if (!co_await open_ws(s, src_s, port) || !co_await open_ws(r, src_r, port)) {
    fail();
    co_return;
  }
  auto join = [&](const std::string& role) {
    return R"({"type":"join","code":")" + code + R"(","role":")" + role + R"(","payload":{"code":")" + code +
           R"(","role":")" + role + "\"}}";
  };
  const std::string js = join("sender"), jr = join("receiver");
  const std::string peer_joined = R"({"type":"peerJoined","code":")" + code + "\"}";
  if (!co_await send(s, js, t) || !co_await send(r, jr, t)) co_return fail();
  if (co_await recv(s, t) != peer_joined || co_await recv(r, t) != peer_joined) co_return fail();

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
  boost::system::error_code ec;
  s.next_layer().close(ec);
  r.next_layer().close(ec);
}

std::uint64_t peak_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

[[noreturn]] void run_hub_child(int fd) {
  runtime::Runtime rt;
  tcp::acceptor acceptor(rt.context());
  acceptor.assign(tcp::v4(), fd);
  auto built = signal_server::hub_router(signal_server::HubConfig{});
  if (!built) std::_Exit(3);
  rt.spawn_detached(net::serve_http(std::move(acceptor), built->router, signal_server::hub_server_options()));
  rt.start();
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const auto printing = nilvo::runtime::print_events_to_stderr();
  std::size_t pairs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  std::size_t addresses = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
  int deadline_secs = argc > 3 ? std::atoi(argv[3]) : 120;
  if (pairs == 0 || addresses == 0 || pairs * 2 / addresses >= 64) {
    std::fprintf(stderr, "hub_load_bench: need at most 63 sessions per address\n");
    return 2;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("hub_load_bench: listen");
    return 2;
  }
  std::uint16_t port = ntohs(sa.sin_port);
  pid_t child = fork();
  if (child == 0) run_hub_child(fd);
  ::close(fd);
  std::uint64_t idle_kib = 0;
  for (int i = 0; i < 50 && idle_kib == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    idle_kib = peak_kib(child);
  }

  Totals totals;
  asio::io_context io;
  auto source = [&](std::size_t i) {
    std::size_t a = i % addresses;
    return asio::ip::address(asio::ip::address_v4(0x7F010000u + static_cast<std::uint32_t>(a) + 1));
  };
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < pairs; ++i) {
    asio::co_spawn(io, run_pair(i, source(2 * i), source(2 * i + 1), port, totals), asio::detached);
  }
  {
    std::vector<runtime::NamedThread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back("bench-worker", [&] { io.run_for(std::chrono::seconds(deadline_secs)); });
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::uint64_t hub_peak = peak_kib(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  bool ok = totals.pairs_done.load() == pairs && totals.failures.load() == 0;
  std::printf("hub_load_bench: %zu pairs (%zu sessions) from %zu addresses in %.2f s\n", pairs, pairs * 2,
              addresses, secs);
  std::printf("  pairs/s            %.0f\n", static_cast<double>(totals.pairs_done.load()) / secs);
  std::printf("  completed pairs    %llu (failures %llu)\n",
              static_cast<unsigned long long>(totals.pairs_done.load()),
              static_cast<unsigned long long>(totals.failures.load()));
  std::printf("  messages sent      %llu, received %llu\n", static_cast<unsigned long long>(totals.sent.load()),
              static_cast<unsigned long long>(totals.received.load()));
  std::printf("  hub peak RSS       %.1f MiB (idle %.1f MiB)\n", static_cast<double>(hub_peak) / 1024.0,
              static_cast<double>(idle_kib) / 1024.0);
  std::printf("  result             %s\n", ok ? "no lost message" : "LOSS OR FAILURE");
  return ok ? 0 : 1;
}
