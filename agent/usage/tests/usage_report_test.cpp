// Usage reports against a real hub on 127.0.0.1: what the hub records per reporting
// connection, the switches, and that a missing or silent hub never holds the caller up.
#include "agent/usage/usage_report.hpp"
#include "agent/usage/tests/support/usage_hub.hpp"
#include "runtime/runtime.hpp"
#include "tests/testkit/regex.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;
using signal_server::LiveSessionEntry;

using usage_testing::eventually;

class UsageReport : public ::testing::Test {
 protected:
  void SetUp() override {
    set_usage_sharing(true);
    set_diagnostics_sharing(true);
    rt_.start();
  }
  void TearDown() override {
    set_usage_sharing(true);
    set_diagnostics_sharing(true);
  }
  std::string url() const { return hub_.url(); }
  std::optional<LiveSessionEntry> live() { return hub_.live(); }
  std::optional<LiveSessionEntry> row() { return hub_.row(); }

  usage_testing::UsageHub hub_;
  runtime::Runtime rt_{runtime::Runtime::Options{2}};
};

TEST_F(UsageReport, ReportsAtOnceEveryTwoSecondsAndAtStop) {
  auto record = make_transfer_progress();
  record->usage_bytes = 5000;  // moved before the report started: never reported
  record->speedtest_active = true;
  std::vector<signal::RungOutcome> rungs;
  for (int i = 0; i < 10; ++i) rungs.push_back({"rung" + std::to_string(i), 5000000000ULL, ""});
  rungs[0].err = std::string(30, 'e');

  const auto started = std::chrono::steady_clock::now();
  auto h = report_usage(rt_.executor(), {url(), false, "quic-direct", record, rungs});
  ASSERT_TRUE(h);

  // The first message, before any tick: speed-test label, no bytes, the bounded rungs.
  ASSERT_TRUE(eventually([&] { return live() && live()->transport; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms);
  auto first = *live();
  EXPECT_TRUE(testkit::regex_matches(*first.code, "live-[0-9a-f]{16}"));
  EXPECT_EQ(first.role, "sender");
  EXPECT_EQ(first.transport, "speedtest");
  EXPECT_EQ(first.bytes, 0u);
  ASSERT_TRUE(first.rungs);
  ASSERT_EQ(first.rungs->size(), 8u);
  EXPECT_EQ((*first.rungs)[0].err, std::string(24, 'e'));
  EXPECT_EQ((*first.rungs)[7].rung, "rung7");
  EXPECT_EQ((*first.rungs)[7].ms, 4294967295ULL);

  // A tick while the transfer runs: increments, and the route label once the test is over.
  record->speedtest_active = false;
  record->usage_bytes += 1000;
  ASSERT_TRUE(eventually([&] { return live() && live()->bytes == 1000; }, 3s));
  EXPECT_EQ(live()->transport, "quic-direct");
  EXPECT_FALSE(row());

  // The last message carries what moved since; "bye" ends the hub's session.
  record->usage_bytes += 500;
  h->stop();
  ASSERT_TRUE(eventually([&] { return row().has_value(); }));
  EXPECT_EQ(row()->code, first.code);
  EXPECT_EQ(row()->bytes, 1500u);
  EXPECT_EQ(row()->transport, "quic-direct");
  EXPECT_TRUE(eventually([&] { return h->ended(); }));
}

TEST_F(UsageReport, StopBeforeConnectingStillSendsFirstAndLast) {
  set_diagnostics_sharing(false);
  auto record = make_transfer_progress();
  auto h = report_usage(rt_.executor(),
                        {url(), true, "https-relay", record, {{"ice", 10, "Timeout"}}});
  ASSERT_TRUE(h);
  record->usage_bytes += 700;
  const auto t0 = std::chrono::steady_clock::now();
  auto finishing = h->finish();
  rt_.block_on(std::move(finishing));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kUsageFinishWait + 200ms);
  EXPECT_TRUE(h->ended());
  ASSERT_TRUE(eventually([&] { return row().has_value(); }));
  EXPECT_EQ(row()->role, "receiver");
  EXPECT_EQ(row()->bytes, 700u);
  EXPECT_EQ(row()->transport, "https-relay");
  EXPECT_FALSE(row()->rungs);  // diagnostics sharing off
}

TEST_F(UsageReport, SharingOffStartsNothing) {
  set_usage_sharing(false);
  auto record = make_transfer_progress();
  EXPECT_FALSE(report_usage(rt_.executor(), {url(), false, "quic-direct", record, {}}));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(live());
  EXPECT_TRUE(hub_.sink->rows().empty());
}

TEST_F(UsageReport, MissingOrSilentHubNeverHoldsTheCallerUp) {
  // A port nobody listens on, and a listener that never answers the upgrade.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t closed_port = 0;
  {
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  for (std::uint16_t port : {closed_port, silent.local_endpoint().port()}) {
    SCOPED_TRACE(port);
    auto record = make_transfer_progress();
    auto h = report_usage(rt_.executor(), {"ws://127.0.0.1:" + std::to_string(port) + "/ws",
                                           false, "quic-direct", record, {}});
    ASSERT_TRUE(h);
    const auto t0 = std::chrono::steady_clock::now();
    auto finishing = h->finish();
    rt_.block_on(std::move(finishing));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kUsageFinishWait + 300ms);
  }
}

}  // namespace
}  // namespace nilvo::agent
