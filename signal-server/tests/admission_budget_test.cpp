// The hub's admission within its budget: with every thread of the test on one processor, a
// relayed pair (its window full) and a flood of connections that never send a whole request
// compete; per MiB relayed, the hub serves far fewer of the flood's connections with serve_hub
// than with serve_http alone (counted in connections and bytes, not in time), a new pair still
// joins during the flood, a client past its first request is no longer held to the budget, and
// a WebSocket is held to it until its join.
#include "net/http_server.hpp"
#include "signal-server/admission_budget.hpp"
#include "signal-server/tests/support/flood_contest.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>

namespace nilvo::signal_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A hub on a loopback port, served with serve_hub (`budget`) or, without one, serve_http alone.
class Hub {
 public:
  explicit Hub(std::optional<AdmissionBudget> budget)
      : hub_([this, budget](asio::any_io_executor ex, tcp::acceptor acceptor, std::shared_ptr<const net::Router> router,
                            net::HttpServerOptions options) -> asio::awaitable<void> {
          if (!budget) return net::serve_http(std::move(acceptor), std::move(router), std::move(options));
          budget_ = admission_budget(ex, *budget);
          return serve_hub(std::move(acceptor), std::move(router), std::move(options), budget_);
        }) {}
  ~Hub() {
    // The budget's timer lives on the hub's runtime: it goes after the runtime's threads and
    // before the runtime.
    hub_.stop();
    budget_.reset();
  }
  std::uint16_t port() const { return hub_.port(); }
  runtime::TimeBudget::Stats stats() const { return budget_->stats(); }

 private:
  std::shared_ptr<runtime::TimeBudget> budget_;  // before the hub: set while the hub starts
  testing::ServedHub hub_;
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
  testing::FloodRun run;  // bytes relayed, and the flood's connections the hub served meanwhile
  bool newcomer = false;  // a new pair joined during the flood
  runtime::TimeBudget::Stats budget;
};

Contest contest(std::optional<AdmissionBudget> budget) {
  Hub hub(budget);
  testing::JoinedPair pair(hub.port(), budget ? "budgeted" : "plain");
  EXPECT_TRUE(pair.joined);
  Contest out;
  out.run = testing::relay_during_flood(pair, [&] { return flood_once(hub.port()); }, [&] {
    testing::JoinedPair newcomer(hub.port(), budget ? "budgeted-new" : "plain-new");
    out.newcomer = newcomer.joined;
  });
  if (budget) out.budget = hub.stats();
  return out;
}

TEST(HubAdmissionBudget, FloodOfUnfinishedConnectionsLeavesTheRelayItsShare) {
  // Everything from here on (the hub's threads, the pair, the flood) on one processor.
  Contest plain, budgeted;
  {
    testing::OneProcessor one;
    ASSERT_TRUE(one.pinned());
    plain = contest(std::nullopt);
    // The budget conserves: the flood also takes what the relay leaves free between its
    // messages. With a share of 1 % the budgeted flood comes to 0.03-0.09 of the plain one
    // (release, sanitized and race-detector trees), well within the half asked below.
    budgeted = contest(AdmissionBudget{.window = 2ms, .share = 0.01});
  }
  ASSERT_EQ(plain.run.relayed, 16u << 20);
  ASSERT_EQ(budgeted.run.relayed, 16u << 20);
  EXPECT_TRUE(plain.newcomer);
  EXPECT_TRUE(budgeted.newcomer) << "a new pair during the flood";
  // The same bytes relayed: the flood's share of the processor shows in its connections served.
  EXPECT_GT(plain.run.served, 0u);
  EXPECT_GT(budgeted.run.served, 0u);
  EXPECT_LT(budgeted.run.served * 2, plain.run.served) << "budgeted " << budgeted.run.served << ", plain " << plain.run.served;
  EXPECT_GT(budgeted.budget.put_off, 0u);
  std::printf("flood connections served while 16 MiB crossed: %llu with serve_http, %llu within the budget "
              "(%llu handlers put off)\n",
              static_cast<unsigned long long>(plain.run.served), static_cast<unsigned long long>(budgeted.run.served),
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

TEST(HubAdmissionBudget, AWebSocketIsHeldToTheBudgetUntilItJoins) {
  // A socket that upgrades and never joins costs the budget's share, as an unfinished request
  // does; once joined, its session's messages no longer wait for it.
  Hub hub(AdmissionBudget{.window = 200ms, .share = 0.00001, .conserving = false});
  testing::JoinedPair pair(hub.port(), "held-until-join");
  ASSERT_TRUE(pair.joined);
  // Twenty pings: the hub's reads and pongs are handlers of the session's executor (a join-less
  // socket's first ones also those of its move from where it waited, each lane held to the
  // budget: they take longer).
  const auto pings_put_off = [&](testing::WsClient& c, std::chrono::milliseconds wait = 600ms) {
    const auto before = hub.stats().put_off;
    for (int i = 0; i < 20; ++i) c.ping();
    (void)c.next(wait);  // no message comes: reads the pongs meanwhile
    EXPECT_TRUE(c.got_pong());
    return hub.stats().put_off - before;
  };
  EXPECT_EQ(pings_put_off(pair.sender), 0u) << "a joined session's work waited for the budget";
  // Relayed messages of the joined pair, as fast as without a budget.
  const auto before = hub.stats().put_off;
  const auto start = std::chrono::steady_clock::now();
  const std::string bytes(4096, 'r');
  for (int i = 0; i < 100; ++i) {
    pair.sender.send_binary(bytes);
    auto got = pair.receiver.next();
    ASSERT_TRUE(got.has_value()) << "message " << i;
  }
  EXPECT_EQ(hub.stats().put_off, before);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Last: what waits of it may still run after the test's reads.
  testing::WsClient joinless(hub.port());
  ASSERT_TRUE(joinless.ok());
  EXPECT_GT(pings_put_off(joinless, 3s), 0u) << "a join-less socket's work waited for no budget";
}

}  // namespace
}  // namespace nilvo::signal_server
