// Usage reports in the attempt loop, against a real hub on 127.0.0.1: one report per link with
// the link's route label, ended with the link.
#include "agent/base/sas_gate.hpp"
#include "agent/runner/link_usage.hpp"
#include "agent/usage/tests/support/usage_hub.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;

// Runs attempt bodies wrapped by with_link_usage and reads back the rows the hub received for
// them. The body adds to usage_bytes on a progress record, and the LinkUsage built on the same
// record is where a row's byte count comes from. The first test calls the wrapped body directly
// with a hand-made link; the second goes through run_reconnecting and loses its first link.
class LinkUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_usage_sharing(true);
    set_diagnostics_sharing(true);
    rt_.start();
  }
  // The loop test installs its confirm mode and handler through free functions, not on the
  // fixture, so without this reset they would outlive the test.
  void TearDown() override { reset_sas_gate_for_tests(); }
  std::string url() const { return hub_.url(); }

  usage_testing::UsageHub hub_;
  // Declared after hub_ and so destroyed before it: the hub outlives the runtime whose tasks
  // report to it.
  runtime::Runtime rt_{runtime::Runtime::Options{2}};
};

TEST_F(LinkUsageTest, BodyReportsItsLinkAndFinishesWithIt) {
  auto record = make_transfer_progress();
  auto usage = std::make_shared<LinkUsage>(url(), false, record);
  AttemptBody body = [record](SessionLink&) -> boost::asio::awaitable<AttemptResult> {
    record->usage_bytes += 4096;
    co_return AttemptResult{};
  };
  AttemptBody reported = with_link_usage(std::move(body), usage);
  SessionLink link;
  link.transport = 2;
  link.relayed = true;
  link.rung_outcomes = {{"https", 12, ""}};
  auto work = reported(link);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt_.block_on(std::move(work)));
  // The body does no waiting of its own, so the time measured is mostly that of closing the
  // report, which may delay the result by kUsageFinishWait plus some slack.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kUsageFinishWait + 300ms);
  auto rows = hub_.sink->wait_rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].role, "sender");
  EXPECT_EQ(rows[0].transport, "https-relay");
  EXPECT_EQ(rows[0].bytes, 4096u);
  ASSERT_TRUE(rows[0].rungs);
  EXPECT_EQ(rows[0].rungs->size(), 1u);
}

TEST_F(LinkUsageTest, LoopReportsEachLinkAndStopsALostOne) {
  set_sas_confirm_mode(SecurityProfile::Paranoid);
  set_sas_confirm_handler([](SasPrompt) -> boost::asio::awaitable<bool> { co_return true; });
  auto record = make_transfer_progress();
  auto usage = std::make_shared<LinkUsage>(url(), true, record);
  ReconnectInputs in;
  in.code = "room";
  in.role = 1;
  in.policy = RetryPolicy{400ms, 400ms, 0ms, 12};  // the lost link's report ends first
  int attempts = 0;
  in.connect = [&attempts](ConnConfig, std::optional<LastRoute>,
                           std::optional<std::string>) -> boost::asio::awaitable<ConnectResult> {
    SessionLink link;
    link.peer_fingerprint = "fp";
    // The first connect gives transport 1, labelled quic, and the second gives 2, labelled https;
    // ipv6 without relayed adds direct-v6.
    link.transport = ++attempts == 1 ? 1 : 2;
    link.ipv6 = 1;
    co_return link;
  };
  int bodies = 0;
  AttemptBody body = [&bodies, record](SessionLink&)
      -> boost::asio::awaitable<AttemptResult> {
    record->usage_bytes += 100;
    if (++bodies == 1) co_return std::unexpected(core::Failure{core::FailureClass::ConnectionLost, "connection lost"});
    co_return AttemptResult{};
  };
  auto loop = run_reconnecting(std::move(in), with_link_usage(std::move(body), usage));
  ASSERT_TRUE(rt_.block_on(std::move(loop)));
  auto ending = usage->end(true);
  rt_.block_on(std::move(ending));

  auto rows = hub_.sink->wait_rows(2);
  ASSERT_EQ(rows.size(), 2u);
  // A set, so the order in which the two rows arrive does not matter.
  std::set<std::string> labels;
  std::uint64_t bytes = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(r.role, "receiver");
    labels.insert(r.transport.value_or(""));
    bytes += r.bytes;
  }
  EXPECT_EQ(labels, (std::set<std::string>{"quic-direct-v6", "https-direct-v6"}));
  // The shared record stands at 100 after the first body and 200 after the second. Rows counted
  // from the record's start would add up to 300.
  EXPECT_EQ(bytes, 200u);
}

}  // namespace
}  // namespace nilvo::agent
