// The reconnect rule, the attempt loop (with a fake connector) and the receiver's selection.
#include "agent/base/sas_gate.hpp"
#include "agent/runner/connect_ladder.hpp"
#include "transport/live_links.hpp"
#include "agent/runner/file_selection.hpp"
#include "agent/runner/retry_policy.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicy, DelaysAndLimits) {
  const RetryPolicy p = kCommandRetryPolicy;
  EXPECT_EQ(backoff_delay(p, 1, 0), 500ms);
  EXPECT_EQ(backoff_delay(p, 1, 500), 1000ms);
  EXPECT_EQ(backoff_delay(p, 5, 0), 8000ms);
  EXPECT_EQ(backoff_delay(p, 6, 0), 10000ms);
  EXPECT_EQ(backoff_delay(p, 40, ~0ull), backoff_delay(p, 40, ~0ull % 10001));
  EXPECT_LE(backoff_delay(p, 40, ~0ull), 20000ms);
  EXPECT_TRUE(retry_decision(p, core::FailureClass::ConnectionLost, 11, 0s, 0));
  EXPECT_FALSE(retry_decision(p, core::FailureClass::ConnectionLost, 12, 0s, 0));
  EXPECT_FALSE(retry_decision(p, core::FailureClass::VersionMismatch, 1, 0s, 0));
  EXPECT_FALSE(retry_decision(p, core::FailureClass::FingerprintChanged, 1, 0s, 0));
  EXPECT_TRUE(retry_decision(kMobileRetryPolicy, core::FailureClass::ConnectionLost, 150, 899s, 0));
  EXPECT_FALSE(retry_decision(kMobileRetryPolicy, core::FailureClass::ConnectionLost, 150, 900s, 0));
}

// After a link, a policy without a budget is bounded by the room wait; before the first link,
// and for a policy with its own budget, nothing changes.
TEST(RetryPolicy, LostPeerIsWaitedForAsLongAsTheRoomWaits) {
  ConnConfig config;
  config.peer_wait = 60s;
  const RetryPolicy lost = outage_policy(kCommandRetryPolicy, config, true);
  EXPECT_TRUE(retry_decision(lost, core::FailureClass::ConnectionLost, 2, 59s, 0));
  EXPECT_FALSE(retry_decision(lost, core::FailureClass::ConnectionLost, 2, 60s, 0));
  EXPECT_FALSE(retry_decision(lost, core::FailureClass::Timeout, 3, 75s, 0));
  EXPECT_EQ(outage_policy(kCommandRetryPolicy, config, false), kCommandRetryPolicy);
  EXPECT_TRUE(retry_decision(outage_policy(kCommandRetryPolicy, config, false), core::FailureClass::ConnectionLost, 2, 600s, 0));
  EXPECT_EQ(outage_policy(kMobileRetryPolicy, config, true), kMobileRetryPolicy);
  EXPECT_EQ(outage_policy(kCommandRetryPolicy, ConnConfig{}, true), kCommandRetryPolicy);
}

struct FakePeer {
  std::vector<std::string> fingerprints;  // per attempt; "" = connect error
  std::vector<std::optional<LastRoute>> hints;
  int bodies = 0;
  int body_failures = 0;  // first N bodies fail, with `body_error`
  std::string body_error = "connection lost";
  std::optional<core::FailureClass> body_class;  // none: the text's words tell it
};

AttemptResult run_loop(FakePeer& peer, std::vector<ConnectionEvent>& events, int& asked, std::uint8_t role = 0) {
  reset_sas_gate_for_tests();
  set_sas_confirm_mode(SecurityProfile::Paranoid);
  set_sas_confirm_handler([&asked](SasPrompt) -> boost::asio::awaitable<bool> {
    ++asked;
    co_return true;
  });
  ReconnectInputs in;
  in.role = role;
  in.code = "room";
  in.policy = RetryPolicy{1ms, 2ms, 0ms, 12};
  in.events = [&events](const ConnectionEvent& e) { events.push_back(e); };
  in.connect = [&peer](ConnConfig, std::optional<LastRoute> hint,
                       std::optional<std::string> pinned) -> boost::asio::awaitable<ConnectResult> {
    const std::size_t i = peer.hints.size();
    peer.hints.push_back(hint);
    const std::string fp = i < peer.fingerprints.size() ? peer.fingerprints[i] : "fp";
    if (fp.empty()) co_return std::unexpected(core::Failure{core::FailureClass::ConnectionLost, "connection lost"});
    if (pinned && *pinned != fp) {
      co_return std::unexpected(core::Failure{core::FailureClass::FingerprintChanged, fingerprint_changed_error(*pinned, fp)});
    }
    SessionLink link;
    link.peer_fingerprint = fp;
    link.sas = "00000000";
    link.transport = i == 0 ? 1 : 2;
    co_return link;
  };
  AttemptBody body = [&peer](SessionLink&) -> boost::asio::awaitable<AttemptResult> {
    ++peer.bodies;
    if (peer.bodies <= peer.body_failures) {
      co_return std::unexpected(peer.body_class ? core::Failure{*peer.body_class, peer.body_error}
                                                : core::Failure::from_words(peer.body_error));
    }
    co_return AttemptResult{};
  };
  runtime::Runtime rt(runtime::Runtime::Options{2});
  auto work = run_reconnecting(std::move(in), std::move(body));
  auto r = rt.block_on(std::move(work));
  reset_sas_gate_for_tests();
  return r;
}

TEST(Reconnecting, AsksOnceAndKeepsCounting) {
  FakePeer peer;
  peer.fingerprints = {"fp", "", "fp", "fp"};
  peer.body_failures = 1;
  std::vector<ConnectionEvent> events;
  int asked = 0;
  ASSERT_TRUE(run_loop(peer, events, asked));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(peer.bodies, 2);
  std::vector<std::uint32_t> attempts;
  std::vector<bool> reconnected;
  for (const auto& e : events) {
    if (auto* c = std::get_if<Connecting>(&e)) attempts.push_back(c->attempt);
    if (auto* c = std::get_if<Connected>(&e)) reconnected.push_back(c->reconnected);
  }
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(reconnected, (std::vector<bool>{false, true}));
  // First attempt without a hint; the second gets the first link's route (QUIC direct).
  EXPECT_FALSE(peer.hints[0]);
  EXPECT_EQ(peer.hints[1], (std::optional<LastRoute>(LastRoute{1, 0})));
}

TEST(Reconnecting, ChangedFingerprintEndsWithoutRetry) {
  FakePeer peer;
  peer.fingerprints = {"fp", "other"};
  peer.body_failures = 5;
  std::vector<ConnectionEvent> events;
  int asked = 0;
  auto r = run_loop(peer, events, asked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "peer fingerprint changed on reconnect (expected fp, got other) — aborting for safety");
  EXPECT_EQ(r.error().cls, core::FailureClass::FingerprintChanged);
  EXPECT_EQ(peer.hints.size(), 2u);
}

// A sender refused by a receiver that was in the transfer with the program that ran before it:
// the receiver takes it on a new join, which the sender waits for and meets with the security
// code asked again; a receiver so refused ends with the refusal.
TEST(Reconnecting, ASenderRefusedAsAnotherProgramWaitsForTheNewJoin) {
  for (const std::uint8_t role : {0, 1}) {
    SCOPED_TRACE(role == 0 ? "sender" : "receiver");
    FakePeer peer;
    peer.fingerprints = {"window", "window-again"};
    peer.body_failures = 1;
    peer.body_error = "closed by peer: " + std::string(kIdentityChangedReason) + " (code 0)";
    std::vector<ConnectionEvent> events;
    int asked = 0;
    auto r = run_loop(peer, events, asked, role);
    if (role == 1) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, peer.body_error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(asked, 2) << "the new join's code is compared anew";
    EXPECT_EQ(peer.bodies, 2);
    std::vector<std::string> lost;
    for (const auto& e : events) {
      if (auto* l = std::get_if<ConnectionLost>(&e)) lost.push_back(l->error);
    }
    EXPECT_EQ(lost, std::vector<std::string>{std::string(kRefusedAsAnotherProgram)});
  }
}

// A peer whose program was stopped said so (over HTTPS on its control stream, so the link itself
// carries no reason): it is not waited for again.
TEST(Reconnecting, StoppedPeerEndsWithoutRetry) {
  FakePeer peer;
  peer.body_failures = 5;
  peer.body_error = transport::peer_stopped_error("stopped by SIGTERM");
  std::vector<ConnectionEvent> events;
  int asked = 0;
  auto r = run_loop(peer, events, asked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "closed by peer: stopped by SIGTERM (code 0)");
  EXPECT_EQ(r.error().cls, core::FailureClass::PeerError);
  EXPECT_EQ(peer.bodies, 1);
  for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<ConnectionLost>(e));
}

// What decides a retry is the class a failure carries from where it happened, never the words
// of its text: a peer's folder name inside a disk failure, or a peer's words in its stop reason.
TEST(Reconnecting, FailuresKeepTheirClassWhateverTheirWords) {
  struct Case {
    std::string error;
    std::optional<core::FailureClass> cls;
    bool retried;
    core::FailureClass ended;  // when not retried
  };
  const Case cases[] = {
      {"create dir /in/connection lost: Permission denied (os error 13)", core::FailureClass::Io, false,
       core::FailureClass::Io},
      {"sent /in/unauthorized.txt, then the link broke", core::FailureClass::ConnectionLost, true, {}},
      {transport::peer_stopped_error("stopped by the 401 unauthorized watchdog"), std::nullopt, false,
       core::FailureClass::PeerError},
  };
  for (const auto& c : cases) {
    FakePeer peer;
    peer.body_failures = 1;
    peer.body_error = c.error;
    peer.body_class = c.cls;
    std::vector<ConnectionEvent> events;
    int asked = 0;
    auto r = run_loop(peer, events, asked);
    EXPECT_EQ(peer.bodies, c.retried ? 2 : 1) << c.error;
    if (c.retried) {
      EXPECT_TRUE(r) << c.error;
      continue;
    }
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().cls, c.ended) << c.error;
    EXPECT_NE(core::classify_failure(c.error), c.ended) << "its words alone would class it otherwise";
    EXPECT_EQ(r.error().text, c.error);
  }
}

// The first choice is cleaned and remembered; later calls ask nothing and leave out what was
// saved meanwhile.
TEST(FileSelection, RemembersTheFirstChoiceAndLeavesOutSaved) {
  RememberedSelection remembered;
  SavedFiles saved;
  int asked = 0;
  auto choose = [&asked]() {
    ++asked;
    return std::vector<std::uint64_t>{5, 2, 0, 2};
  };
  EXPECT_EQ(remembered_selection(remembered, saved, 3, choose), (std::vector<std::uint64_t>{0, 2}));
  saved.paths[0] = "a";
  EXPECT_EQ(remembered_selection(remembered, saved, 3, choose), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(selection_request(true, {1}).kind, SelectionRequest::Kind::Ask);
  EXPECT_EQ(selection_request(false, {1}).list, (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace nilvo::agent
