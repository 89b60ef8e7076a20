// The hub's admission below its relay: served with serve_hub_http, while a flood of short
// requests runs beside a relayed pair (its window full), every thread of the admission pool is at
// the pool's lower priority and every other thread of the hub (those its sessions run on) at the
// program's own; the pair's 16 MiB cross, the flood is answered, and a newcomer is answered once
// the pair is done. How much of the processor that priority leaves the flood is the kernel's
// (its figure on a busy processor is the attack bench's, NILVO_BENCH_ADMISSION_POOL=1): on some
// kernels the waking threads of a relay that blocks on every message win it from a lower
// priority, on others they do not.
#include "net/http_server.hpp"
#include "signal-server/admission_threads.hpp"
#include "signal-server/tests/support/flood_contest.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace nilvo::signal_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One request that the hub answers 404; true when an answer came.
bool ask_once(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  static const std::string request = "GET /no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(request), ec);
  if (ec) return false;
  std::string reply;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return reply.starts_with("HTTP/1.1 404");
}

// The nice value and name of each thread of this process now.
std::map<int, std::pair<std::string, int>> threads_now() {
  std::map<int, std::pair<std::string, int>> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const int tid = std::stoi(task.path().filename().string());
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) continue;  // gone meanwhile
    out[tid] = {name, nice};
  }
  return out;
}

TEST(HubAdmission, RunsBelowTheRelayedPair) {
  // Everything from here on (the hub's threads, the pair, the flood) on one processor, where
  // priorities decide who runs.
  testing::OneProcessor one;
  ASSERT_TRUE(one.pinned());
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  testing::ServedHub hub([](asio::any_io_executor, tcp::acceptor acceptor, std::shared_ptr<const net::Router> router,
                            net::HttpServerOptions options) {
    return serve_hub_http(std::move(acceptor), std::move(router), std::move(options));
  });
  testing::JoinedPair pair(hub.port(), "pooled");
  ASSERT_TRUE(pair.joined);
  std::map<int, std::pair<std::string, int>> seen;
  const auto out = testing::relay_during_flood(pair, [&] { return ask_once(hub.port()); }, [&] { seen = threads_now(); });
  EXPECT_EQ(out.relayed, 16u << 20);
  EXPECT_GT(out.served, 0u) << "the flood was answered meanwhile";
  std::size_t pool = 0, others = 0;
  for (const auto& [tid, thread] : seen) {
    const auto& [name, nice] = thread;
    if (name == "nilvo-backgr") {
      ++pool;
      EXPECT_EQ(nice, base + kAdmissionNice) << "admission thread " << tid;
    } else {
      ++others;
      EXPECT_EQ(nice, base) << "thread " << tid << " (" << name << ") runs below the program";
    }
  }
  EXPECT_EQ(pool, admission_thread_count());
  EXPECT_GE(others, 3u) << "the test's own thread and the hub's two workers";
  EXPECT_TRUE(ask_once(hub.port())) << "a newcomer after the contest";
}

}  // namespace
}  // namespace nilvo::signal_server
