// The hub's admission yields to its relay: with every thread of the test on one processor, a
// relayed pair (its window full) and a flood of short requests compete; per MiB relayed, the hub answers far fewer
// of the flood's requests with its admission on the lower-priority threads than with it on the
// runtime's workers beside the sessions (counted in requests and bytes, not in time), and still
// answers a newcomer once the pair is done.
#include "net/http_server.hpp"
#include "runtime/named_thread.hpp"
#include "signal-server/admission_threads.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

namespace nilvo::signal_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A hub on a loopback port, served as `pooled` says: serve_hub_http, or serve_http alone.
class Hub {
 public:
  explicit Hub(bool pooled) : rt_(runtime::Runtime::Options{2}) {
    auto built = hub_router(testing::TestHub::test_config(), HubServices{}, rt_.context().get_executor());
    if (!built) throw std::runtime_error(built.error());
    router_ = std::move(*built);
    tcp::acceptor acceptor(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    auto options = hub_server_options();
    if (pooled) {
      rt_.spawn_detached(serve_hub_http(std::move(acceptor), router_.router, options));
    } else {
      rt_.spawn_detached(net::serve_http(std::move(acceptor), router_.router, options));
    }
    rt_.start();
  }
  ~Hub() {
    rt_.stop();
    rt_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  runtime::Runtime rt_;
  HubRouter router_;
  std::uint16_t port_ = 0;
};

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

struct Contest {
  std::uint64_t relayed = 0;   // bytes that crossed the hub to the receiver
  std::uint64_t answered = 0;  // the flood's requests answered meanwhile
};

Contest contest(bool pooled) {
  Hub hub(pooled);
  testing::JoinedPair pair(hub.port(), pooled ? "pooled" : "plain");
  EXPECT_TRUE(pair.joined);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> answered{0};
  std::vector<runtime::NamedThread> flood;
  for (int i = 0; i < 4; ++i) {
    flood.emplace_back("test-flood", [&] {
      while (!stop.load()) {
        if (ask_once(hub.port())) answered.fetch_add(1);
      }
    });
  }
  // Let the flood get going before counting.
  while (answered.load() < 50) std::this_thread::yield();
  const std::uint64_t at = answered.load();
  // Eight messages in flight (as a transfer keeps its window full): the relay always has work.
  const std::string chunk(16 * 1024, 'r');
  constexpr int kMessages = 1024, kWindow = 8;
  Contest out;
  for (int i = 0; i < kWindow; ++i) pair.sender.send_binary(chunk);
  for (int i = 0; i < kMessages; ++i) {
    auto got = pair.receiver.next(std::chrono::seconds(20));
    if (!got || got->data != chunk) {
      ADD_FAILURE() << "message " << i << " did not cross";
      break;
    }
    out.relayed += got->data.size();
    if (i + kWindow < kMessages) pair.sender.send_binary(chunk);
  }
  out.answered = answered.load() - at;
  stop = true;
  flood.clear();
  EXPECT_TRUE(ask_once(hub.port())) << "a newcomer after the contest";
  return out;
}

TEST(HubAdmission, YieldsTheProcessorToARelayedPair) {
  // Everything from here on (the hub's threads, the pair, the flood) on one processor.
  cpu_set_t allowed, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  CPU_ZERO(&one);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const Contest plain = contest(false);
  const Contest pooled = contest(true);
  (void)::sched_setaffinity(0, sizeof allowed, &allowed);
  ASSERT_EQ(plain.relayed, 16u << 20);
  ASSERT_EQ(pooled.relayed, 16u << 20);
  // The same bytes relayed: the flood's share of the processor shows in its answered requests
  // (under two thirds: other programs sharing the processor take their turns from both runs
  // unevenly, and a run on a loaded machine came to just over a half).
  EXPECT_GT(plain.answered, 0u);
  EXPECT_LT(pooled.answered * 3, plain.answered * 2) << "pooled " << pooled.answered << ", plain " << plain.answered;
  std::printf("flood requests answered while 16 MiB crossed: %llu on the runtime, %llu on the admission threads\n",
              static_cast<unsigned long long>(plain.answered), static_cast<unsigned long long>(pooled.answered));
}

}  // namespace
}  // namespace nilvo::signal_server
