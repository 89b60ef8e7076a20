// The hub's admission within its budget: with every thread of the test on one processor, a
// relayed pair (its window full) and a flood of connections that never send a whole request
// compete; per MiB relayed, the hub serves far fewer of the flood's connections with serve_hub
// than with serve_http alone (counted in connections and bytes, not in time), a new pair still
// joins during the flood, and a client past its first request is no longer held to the budget.
#include "net/http_server.hpp"
#include "runtime/named_thread.hpp"
#include "signal-server/admission_budget.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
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
using namespace std::chrono_literals;

// A hub on a loopback port, served with serve_hub (`budget`) or, without one, serve_http alone.
class Hub {
 public:
  explicit Hub(std::optional<AdmissionBudget> budget) : rt_(runtime::Runtime::Options{2}) {
    auto built = hub_router(testing::TestHub::test_config(), HubServices{}, rt_.context().get_executor());
    if (!built) throw std::runtime_error(built.error());
    router_ = std::move(*built);
    tcp::acceptor acceptor(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    auto options = hub_server_options();
    if (budget) {
      budget_ = admission_budget(rt_.context().get_executor(), *budget);
      rt_.spawn_detached(serve_hub(std::move(acceptor), router_.router, options, budget_));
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
  runtime::TimeBudget::Stats stats() const { return budget_->stats(); }

 private:
  runtime::Runtime rt_;
  HubRouter router_;
  std::uint16_t port_ = 0;
  std::shared_ptr<runtime::TimeBudget> budget_;
};

// One connection that never sends a whole request: a request line with a malformed field, which
// the hub answers with its close. True when the hub closed it.
bool flood_once(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  static const std::string garbage = "GET /ws HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n";
  asio::write(s, asio::buffer(garbage), ec);
  if (ec) return false;
  std::string reply;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

struct Contest {
  std::uint64_t relayed = 0;  // bytes that crossed the hub to the receiver
  std::uint64_t flooded = 0;  // the flood's connections the hub served meanwhile
  bool newcomer = false;      // a new pair joined during the flood
  runtime::TimeBudget::Stats budget;
};

Contest contest(std::optional<AdmissionBudget> budget) {
  Hub hub(budget);
  testing::JoinedPair pair(hub.port(), budget ? "budgeted" : "plain");
  EXPECT_TRUE(pair.joined);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> flooded{0};
  std::vector<runtime::NamedThread> flood;
  for (int i = 0; i < 4; ++i) {
    flood.emplace_back("test-flood", [&] {
      while (!stop.load()) {
        if (flood_once(hub.port())) flooded.fetch_add(1);
      }
    });
  }
  // Let the flood get going before counting.
  while (flooded.load() < 50) std::this_thread::yield();
  const std::uint64_t at = flooded.load();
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
  out.flooded = flooded.load() - at;
  {
    testing::JoinedPair newcomer(hub.port(), budget ? "budgeted-new" : "plain-new");
    out.newcomer = newcomer.joined;
  }
  stop = true;
  flood.clear();
  if (budget) out.budget = hub.stats();
  return out;
}

TEST(HubAdmissionBudget, FloodOfUnfinishedConnectionsLeavesTheRelayItsShare) {
  // Everything from here on (the hub's threads, the pair, the flood) on one processor.
  cpu_set_t allowed, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  CPU_ZERO(&one);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const Contest plain = contest(std::nullopt);
  const Contest budgeted = contest(AdmissionBudget{.window = 2ms, .share = 0.03});
  (void)::sched_setaffinity(0, sizeof allowed, &allowed);
  ASSERT_EQ(plain.relayed, 16u << 20);
  ASSERT_EQ(budgeted.relayed, 16u << 20);
  EXPECT_TRUE(plain.newcomer);
  EXPECT_TRUE(budgeted.newcomer) << "a new pair during the flood";
  // The same bytes relayed: the flood's share of the processor shows in its connections served.
  EXPECT_GT(plain.flooded, 0u);
  EXPECT_GT(budgeted.flooded, 0u);
  EXPECT_LT(budgeted.flooded * 2, plain.flooded) << "budgeted " << budgeted.flooded << ", plain " << plain.flooded;
  EXPECT_GT(budgeted.budget.put_off, 0u);
  std::printf("flood connections served while 16 MiB crossed: %llu with serve_http, %llu within the budget "
              "(%llu handlers put off)\n",
              static_cast<unsigned long long>(plain.flooded), static_cast<unsigned long long>(budgeted.flooded),
              static_cast<unsigned long long>(budgeted.budget.put_off));
}

TEST(HubAdmissionBudget, AClientPastItsFirstRequestLeavesTheBudget) {
  // A budget of almost nothing: a connection that has not sent a whole request waits for a
  // later second at almost every step; one that has is served as fast as without a budget.
  Hub hub(AdmissionBudget{.window = 1s, .share = 0.00001});
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), hub.port()));
  static const std::string request = "GET /no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  const auto ask = [&] {
    asio::write(s, asio::buffer(request));
    const std::size_t head = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n");
    EXPECT_TRUE(buf.starts_with("HTTP/1.1 404")) << buf.substr(0, 40);
    const auto at = buf.find("Content-Length: ");
    const std::size_t body = at == std::string::npos || at > head ? 0 : std::stoul(buf.substr(at + 16));
    if (buf.size() < head + body) asio::read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(head + body - buf.size()));
    buf.erase(0, head + body);
  };
  ask();
  const auto before = hub.stats().put_off;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) ask();
  EXPECT_EQ(hub.stats().put_off, before) << "the client's requests waited for the budget";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace nilvo::signal_server
