// The room wait bounds the whole time the peer is missing, over every attempt of a transfer:
// a wait that ran out is not retried, and attempts that never give a link (whether or not they
// met the peer) share one wait; a peer lost after a link is waited for again from its loss.
#include "agent/base/room.hpp"
#include "agent/base/sas_gate.hpp"
#include "agent/runner/connect_ladder.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "transport/testing/memory_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
  AttemptResult result;
  int attempts = 0;
  int lost_events = 0;
  std::vector<std::chrono::milliseconds> join_waits;  // each attempt's bounded wait
  Clock::duration took{};
};

// Runs the attempt loop with a connector that waits as a room join would (up to its bounded
// wait when `waits`) and then fails with `error`; `meets` makes it meet the peer first.
Outcome run(std::chrono::milliseconds peer_wait, RetryPolicy policy, std::string error, bool waits, bool meets) {
  Outcome out;
  ReconnectInputs in;
  in.code = "room";
  in.config.peer_wait = peer_wait;
  in.policy = policy;
  in.events = [&out](const ConnectionEvent& e) {
    if (std::holds_alternative<ConnectionLost>(e)) ++out.lost_events;
  };
  in.connect = [&out, error, waits, meets](ConnConfig config, std::optional<LastRoute>,
                                          std::optional<std::string>) -> boost::asio::awaitable<ConnectResult> {
    ++out.attempts;
    const auto wait = bounded_peer_wait(config, kDefaultJoinPeerWait);
    out.join_waits.push_back(wait);
    if (meets && config.peer_window) config.peer_window->peer_met();
    if (waits) co_await runtime::sleep_for(wait);
    co_return std::unexpected(core::Failure::from_words(error));
  };
  AttemptBody body = [](SessionLink&) -> boost::asio::awaitable<AttemptResult> {
    co_return AttemptResult{};
  };
  runtime::Runtime rt(runtime::Runtime::Options{2});
  const auto start = Clock::now();
  out.result = rt.block_on(run_reconnecting(std::move(in), std::move(body)));
  out.took = Clock::now() - start;
  return out;
}

constexpr RetryPolicy kFast{1ms, 2ms, 0ms, 0};

TEST(PeerWait, AWaitThatRanOutIsNotRetried) {
  const Outcome o = run(300ms, kCommandRetryPolicy, std::string(kPeerWaitTimedOut), true, false);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text, "timed out waiting for peer");
  EXPECT_EQ(o.attempts, 1);
  EXPECT_EQ(o.lost_events, 0);
  EXPECT_LT(o.took, 2s);
}

// A hub that keeps dropping the room before any peer came: the attempts share one wait.
TEST(PeerWait, AttemptsWithoutThePeerShareOneWait) {
  const Outcome o = run(600ms, kFast, "signal closed before peer joined", false, false);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text, "signal closed before peer joined");
  EXPECT_GT(o.attempts, 2);
  EXPECT_GE(o.took, 550ms);
  EXPECT_LT(o.took, 3s);
  ASSERT_GE(o.join_waits.size(), 2u);
  EXPECT_LE(o.join_waits.front(), 600ms);
  EXPECT_LT(o.join_waits.back(), o.join_waits.front());
}

// Each attempt meets the peer and then fails on the way to a link (their settings leave no
// route that connects): until a first link that is a peer still missing, so the attempts share
// one wait, and the transfer ends with the last failure when it has run out, not after every
// attempt the policy allows.
TEST(PeerWait, AttemptsThatMeetThePeerWithoutALinkShareOneWait) {
  const Outcome o = run(600ms, RetryPolicy{1ms, 2ms, 0ms, 50}, "connection lost", true, true);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text, "connection lost");
  EXPECT_EQ(o.attempts, 1);
  EXPECT_EQ(o.lost_events, 0);
  EXPECT_GE(o.took, 550ms);
  EXPECT_LT(o.took, 2s);
}

// The peer is met again after a loss but its program never gives a link (it hangs after its own
// end): the reconnect is given up when the wait, counted from the loss, runs out.
TEST(PeerWait, AReconnectThatNeverGivesALinkEndsWithTheWait) {
  int attempts = 0;
  ReconnectInputs in;
  in.code = "room";
  in.config.peer_wait = 500ms;
  in.policy = RetryPolicy{1ms, 2ms, 0ms, 0};
  in.connect = [&attempts](ConnConfig config, std::optional<LastRoute>,
                           std::optional<std::string>) -> boost::asio::awaitable<ConnectResult> {
    if (++attempts == 1) {
      SessionLink link;
      link.peer_fingerprint = "fp";
      link.sas = "00000000";
      co_return link;
    }
    if (config.peer_window) config.peer_window->peer_met();
    co_await runtime::sleep_for(1h);
    co_return std::unexpected(core::Failure{core::FailureClass::ConnectionLost, "connection lost"});
  };
  AttemptBody body = [](SessionLink&) -> boost::asio::awaitable<AttemptResult> {
    co_return std::unexpected(core::Failure{core::FailureClass::ConnectionLost, "connection lost"});
  };
  runtime::Runtime rt(runtime::Runtime::Options{2});
  const auto start = Clock::now();
  auto r = rt.block_on(run_reconnecting(std::move(in), std::move(body)));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "timed out waiting for peer");
  EXPECT_EQ(attempts, 2);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2s);
}

// The peer went away while this side's user was still comparing the codes: a lost link, met
// again by the next attempt, which asks again; not a refusal that ends the transfer. A refusal
// still ends it at once.
TEST(PeerWait, APeerGoneDuringTheCodeQuestionIsMetAgain) {
  for (const bool user_refuses : {false, true}) {
    SCOPED_TRACE(user_refuses ? "the user refuses on the second link" : "the user confirms on the second link");
    reset_sas_gate_for_tests();
    set_sas_confirm_mode(SecurityProfile::Paranoid);
    std::atomic<int> asked{0};
    set_sas_confirm_handler([&asked, user_refuses](SasPrompt) -> boost::asio::awaitable<bool> {
      if (++asked == 1) {
        co_await runtime::sleep_for(1h);  // the first question is never answered
        co_return true;
      }
      co_return !user_refuses;
    });
    int attempts = 0, lost_events = 0, bodies = 0;
    transport::testing::MemoryLinkPtr first_peer;  // kept until the run ends
    ReconnectInputs in;
    in.code = "room";
    in.role = 1;  // the receiver
    in.config.peer_wait = 5s;
    in.policy = RetryPolicy{1ms, 2ms, 0ms, 4};
    in.events = [&lost_events](const ConnectionEvent& e) {
      if (std::holds_alternative<ConnectionLost>(e)) ++lost_events;
    };
    in.connect = [&](ConnConfig config, std::optional<LastRoute>,
                     std::optional<std::string>) -> boost::asio::awaitable<ConnectResult> {
      if (config.peer_window) config.peer_window->peer_met();
      auto [mine, peer] = transport::testing::memory_link_pair();
      SessionLink link;
      link.link = mine;
      link.role = 1;
      link.peer_fingerprint = std::string(64, 'e');
      link.sas = "0000000" + std::to_string(++attempts);
      if (attempts == 1) {
        first_peer = peer;
        runtime::spawn_detached(co_await boost::asio::this_coro::executor,
                                [](transport::testing::MemoryLinkPtr gone) -> boost::asio::awaitable<void> {
                                  co_await runtime::sleep_for(50ms);
                                  gone->close(0, {});  // the sender's program is gone
                                }(peer));
      }
      co_return link;
    };
    AttemptBody body = [&bodies](SessionLink&) -> boost::asio::awaitable<AttemptResult> {
      ++bodies;
      co_return AttemptResult{};
    };
    runtime::Runtime rt(runtime::Runtime::Options{2});
    auto r = rt.block_on(run_reconnecting(std::move(in), std::move(body)));
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(lost_events, 1);
    if (user_refuses) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().cls, core::FailureClass::SasRejected);
      EXPECT_EQ(r.error().text, sas_refusal_error(true));
      EXPECT_EQ(bodies, 0);
    } else {
      EXPECT_TRUE(r) << r.error().text;
      EXPECT_EQ(bodies, 1);
    }
  }
  reset_sas_gate_for_tests();
}

TEST(PeerWait, SpentWhenTimedOutOrPastTheWindow) {
  const auto now = Clock::now();
  EXPECT_TRUE(peer_wait_spent("timed out waiting for peer", std::nullopt, now));
  EXPECT_TRUE(peer_wait_spent("connection lost", now - 1ms, now));
  EXPECT_FALSE(peer_wait_spent("connection lost", now + 1s, now));
  EXPECT_FALSE(peer_wait_spent("connection lost", std::nullopt, now));
  EXPECT_EQ(window_end(now, std::chrono::milliseconds::max()), Clock::time_point::max());
  EXPECT_EQ(window_end(now, 5s), now + 5s);
}

}  // namespace
}  // namespace nilvo::agent
