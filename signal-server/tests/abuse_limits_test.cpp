// The guessing brake, and the address groups that the per-address limits count by.
#include "signal-server/client_ip.hpp"
#include "signal-server/failure_backoff.hpp"
#include "signal-server/hub_state.hpp"
#include "signal-server/rendezvous/registry.hpp"
#include "net/conn_limits.hpp"

#include <gtest/gtest.h>

namespace nilvo::signal_server {
namespace {

using namespace std::chrono_literals;
using Clock = FailureBackoff::Clock;

TEST(FailureBackoff, FreeFailuresThenADoublingLockUpToTheCeiling) {
  FailureBackoff brake({.free_failures = 3, .first_delay = 1s, .max_delay = 10s, .forget_after = 1h});
  auto t = Clock::time_point{} + 100h;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(brake.fail("a", t), Clock::duration::zero());
  EXPECT_EQ(brake.locked_for("a", t), Clock::duration::zero());
  const std::chrono::seconds expected[] = {1s, 2s, 4s, 8s, 10s, 10s};
  for (auto delay : expected) {
    EXPECT_EQ(brake.fail("a", t), delay);
    EXPECT_EQ(brake.locked_for("a", t + delay - 1ms), 1ms);
    EXPECT_EQ(brake.locked_for("a", t + delay), Clock::duration::zero());
    t += delay;
  }
  EXPECT_EQ(brake.locked_for("b", t), Clock::duration::zero()) << "keys are independent";
  // Quiet for the forget time: the key starts again with its free failures.
  t += 1h;
  EXPECT_EQ(brake.fail("a", t), Clock::duration::zero());
  EXPECT_EQ(brake.failures("a"), 1u);
  brake.clear("a");
  EXPECT_EQ(brake.failures("a"), 0u);
}

TEST(FailureBackoff, TheTableStaysBoundedUnderManyKeys) {
  FailureBackoff brake({.free_failures = 0, .first_delay = 1s, .max_delay = 1s, .forget_after = 1h, .max_keys = 100});
  auto t = Clock::time_point{} + 100h;
  for (int i = 0; i < 1000; ++i) brake.fail("k" + std::to_string(i), t + std::chrono::milliseconds(i));
  EXPECT_LE(brake.keys(), 100u);
  EXPECT_GT(brake.locked_for("k999", t + 999ms), Clock::duration::zero()) << "the newest keys stay";
}

TEST(FailureBackoff, RetryAfterRoundsUp) {
  EXPECT_EQ(FailureBackoff::retry_after_seconds(1ms), 1);
  EXPECT_EQ(FailureBackoff::retry_after_seconds(2s), 2);
  EXPECT_EQ(FailureBackoff::retry_after_seconds(2001ms), 3);
}

TEST(AddressGroup, Ipv6CountsByItsSlash64AndIpv4AsItIs) {
  namespace ip = boost::asio::ip;
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
  };
  for (auto [addr, key] : cases) EXPECT_EQ(address_group_key(ip::make_address(addr)), key) << addr;
  EXPECT_EQ(net::address_group(ip::make_address("2001:db8:1:2::9")),
            net::address_group(ip::make_address("2001:db8:1:2:ffff::")));
  EXPECT_NE(net::address_group(ip::make_address("2001:db8:1:2::9")), net::address_group(ip::make_address("2001:db8:1:3::9")));
}

TEST(AddressGroup, SessionsOfOneIpv6HostCountTogether) {
  namespace ip = boost::asio::ip;
  HubConfig config;
  config.max_conns = 100;
  config.max_conns_per_ip = 2;
  auto hub = std::make_shared<HubState>(config);
  std::vector<ConnectionGuard> held;
  for (const char* a : {"2001:db8:1:2::1", "2001:db8:1:2:dead::beef"}) {
    auto g = admit_connection(hub, ip::make_address(a));
    ASSERT_TRUE(g) << a;
    held.push_back(std::move(*g));
  }
  EXPECT_FALSE(admit_connection(hub, ip::make_address("2001:db8:1:2::3"))) << "a third address of the same /64";
  auto other = admit_connection(hub, ip::make_address("2001:db8:1:3::1"));
  EXPECT_TRUE(other) << "the next /64 is another host";
  held.pop_back();
  EXPECT_TRUE(admit_connection(hub, ip::make_address("2001:db8:1:2::3"))) << "a slot given back is free again";
  EXPECT_EQ(hub->conn_count.load(), 2u) << "two held, the last guard already gone";
}

}  // namespace
}  // namespace nilvo::signal_server
