// The SAS gate: when it asks, that it fails closed without a handler (both roles), that a
// confirmed key passes later connects, and that a refusal closes the link.

#include "agent/base/sas_gate.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "transport/testing/memory_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;

class SasGateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_sas_gate_for_tests(); }
  void TearDown() override { reset_sas_gate_for_tests(); }

  bool ask(SasPrompt p) { return rt_.block_on(await_sas_confirmation(std::move(p))); }

  // Installs a handler that counts its calls and answers `answer`.
  void install(bool answer) {
    set_sas_confirm_handler([this, answer](SasPrompt p) -> asio::awaitable<bool> {
      calls_++;
      last_prompt_ = std::move(p);
      co_return answer;
    });
  }

  static SasPrompt prompt(std::string code, bool peer_requires = false, std::uint8_t role = 0,
                          std::string fp = std::string(64, 'a')) {
    SasPrompt p;
    p.sas = "12345678";
    p.peer_fingerprint = std::move(fp);
    p.code = std::move(code);
    p.role = role;
    p.peer_requires_verify = peer_requires;
    return p;
  }

  runtime::Runtime rt_{runtime::Runtime::Options{2}};
  std::atomic<int> calls_{0};
  SasPrompt last_prompt_;
};

TEST_F(SasGateTest, WhenTheGateAsks) {
  install(true);
  struct Row {
    SecurityProfile profile;
    bool enforce;
    const char* code;
    bool peer_requires;
    bool asked;
  };
  using P = SecurityProfile;
  int n = 0;
  for (const Row& r : {Row{P::Simple, false, "ABCDEFGH", false, false}, Row{P::Simple, false, "ABCDEFGH", true, false},
                       Row{P::Simple, false, "t#alice", false, true}, Row{P::Simple, false, "t", false, false},
                       Row{P::Standard, false, "ABCDEFGH", true, true}, Row{P::Standard, false, "ABCDEFGH", false, false},
                       Row{P::Paranoid, false, "ABCDEFGH", false, true}, Row{P::Simple, true, "ABCDEFGH", false, true}}) {
    set_sas_confirm_mode(r.profile);
    set_enforce_verification(r.enforce);
    const int before = calls_;
    // A fresh fingerprint per row so that nothing is remembered between rows.
    std::string fp(64, static_cast<char>('a' + n++));
    EXPECT_TRUE(ask(prompt(r.code, r.peer_requires, 0, fp)));
    EXPECT_EQ(calls_ - before, r.asked ? 1 : 0) << r.code << " profile " << int(r.profile);
  }
  EXPECT_TRUE(this_side_requires_verify());  // the last row left enforce on
  set_enforce_verification(false);
  set_sas_confirm_mode(P::Paranoid);
  EXPECT_TRUE(this_side_requires_verify());
  set_sas_confirm_mode(P::Standard);
  EXPECT_FALSE(this_side_requires_verify());
  EXPECT_TRUE(set_sas_confirm_mode_word("paranoid"));
  EXPECT_FALSE(set_sas_confirm_mode_word("Paranoid"));
  EXPECT_EQ(sas_confirm_mode(), P::Paranoid);
}

TEST_F(SasGateTest, NoHandlerRefusesOnBothRolesWithTheFailClosedText) {
  set_sas_confirm_mode(SecurityProfile::Paranoid);
  EXPECT_FALSE(ask(prompt("ABC", false, 0)));
  EXPECT_FALSE(ask(prompt("ABC", false, 1)));
  EXPECT_EQ(sas_refusal_error(false),
            "aborted send: no SAS confirmation handler is configured, so the security code could not "
            "be verified — refusing to transfer (this is a fail-closed safety check)");
  EXPECT_EQ(sas_refusal_error(true),
            "aborted receive: no SAS confirmation handler is configured, so the security code could "
            "not be verified — refusing to transfer (this is a fail-closed safety check)");

  // The drivers' step closes the link with "SAS not confirmed" and reports the text.
  for (std::uint8_t role : {std::uint8_t{0}, std::uint8_t{1}}) {
    auto fake = transport::testing::memory_link_pair().first;  // records its closes
    SessionLink link;
    link.link = fake;
    link.role = role;
    link.sas = "00000001";
    link.peer_fingerprint = std::string(64, 'c');
    auto r = rt_.block_on(sas_gate(link, "ABC"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, sas_refusal_error(role == 1));
    EXPECT_EQ(r.error().cls, core::FailureClass::SasRejected);
    ASSERT_EQ(fake->closes().size(), 1u);
    EXPECT_EQ(fake->closes()[0].code, 0u);
    EXPECT_EQ(fake->closes()[0].reason, "SAS not confirmed");
  }
}

TEST_F(SasGateTest, ARefusingHandlerAndAConfirmedKey) {
  set_sas_confirm_mode(SecurityProfile::Paranoid);
  install(false);
  EXPECT_FALSE(ask(prompt("ROOM", false, 0)));
  EXPECT_EQ(sas_refusal_error(false),
            "aborted send: the security code (SAS) was not confirmed — if the two codes differ, a "
            "man-in-the-middle is relaying your transfer");
  // A refusal is not remembered.
  install(true);
  EXPECT_TRUE(ask(prompt("ROOM", false, 0)));
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(last_prompt_.code, "ROOM");
  EXPECT_EQ(last_prompt_.sas, "12345678");
  // Same code, role and peer with a new SAS: passes without asking, even with a refusing handler.
  install(false);
  auto again = prompt("ROOM", false, 0);
  again.sas = "87654321";
  EXPECT_TRUE(ask(again));
  EXPECT_EQ(calls_, 2);
  // Another role, code or peer is a new key.
  EXPECT_FALSE(ask(prompt("ROOM", false, 1)));
  EXPECT_FALSE(ask(prompt("ROOM2", false, 0)));
  EXPECT_FALSE(ask(prompt("ROOM", false, 0, std::string(64, 'f'))));
  EXPECT_EQ(calls_, 5);
}

// A confirmation counts for its own session only: a new join of the same room (its own identity)
// with the same peer is asked again, while a reconnect of the session passes.
TEST_F(SasGateTest, ANewJoinOfTheSameRoomAndPeerIsAskedAgain) {
  set_sas_confirm_mode(SecurityProfile::Paranoid);
  install(true);
  auto first = prompt("ROOM", false, 1);
  first.own_fingerprint = std::string(64, '1');
  EXPECT_TRUE(ask(first));
  EXPECT_TRUE(ask(first));
  EXPECT_EQ(calls_, 1) << "the session's reconnect passes";
  auto rejoin = first;
  rejoin.own_fingerprint = std::string(64, '2');
  install(false);
  EXPECT_FALSE(ask(rejoin)) << "a new join with the same host is a new question";
  EXPECT_EQ(calls_, 2);
}

TEST_F(SasGateTest, HandlerReplacedWhileAQuestionRunsStaysAlive) {
  set_sas_confirm_mode(SecurityProfile::Paranoid);
  auto ex = rt_.executor();
  set_sas_confirm_handler([ex, token = std::make_shared<int>(7)](SasPrompt) -> asio::awaitable<bool> {
    asio::steady_timer t(ex, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    co_return *token == 7;
  });
  rt_.start();
  auto asking = rt_.spawn(await_sas_confirmation(prompt("X")));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  set_sas_confirm_handler({});  // dropped while the first question is still running
  auto r = rt_.block_on(asking.join());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

// A peer that leaves closes the link while this side's question is open: the gate gives up at
// once, as a lost link (not a refusal: the user said nothing), and the question is cancelled,
// not left to time out.
TEST_F(SasGateTest, ALinkClosedWhileTheQuestionWaitsEndsTheGateAndCancelsTheQuestion) {
  set_sas_confirm_mode(SecurityProfile::Paranoid);
  auto ex = rt_.executor();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  set_sas_confirm_handler([ex, cancelled](SasPrompt) -> asio::awaitable<bool> {
    asio::steady_timer never(ex, std::chrono::hours(1));
    boost::system::error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    cancelled->store(ec == asio::error::operation_aborted);
    co_return true;
  });
  auto [mine, peer] = transport::testing::memory_link_pair();
  SessionLink link;
  link.link = mine;
  link.role = 0;
  link.sas = "00000002";
  link.peer_fingerprint = std::string(64, 'd');
  rt_.start();
  auto gate = rt_.spawn(sas_gate(link, "ROOM"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  peer->close(0, {});
  auto r = rt_.block_on(gate.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text, peer_left_during_sas_error(false));
  EXPECT_EQ(r->error().cls, core::FailureClass::ConnectionLost);
  EXPECT_EQ(core::classify_failure(r->error().text), core::FailureClass::ConnectionLost);
  EXPECT_EQ(peer_left_during_sas_error(true),
            "connection lost: the sender went away before the codes were compared — nothing was received");
  EXPECT_TRUE(cancelled->load());
}

// Both users say no at once: the peer's refusal closes the link in the very moment this side's
// user answers. This side reports its own answer, not the peer's, whichever came first to the
// gate: one truth for each side.
TEST_F(SasGateTest, AnAnswerGivenAsThePeerClosesIsThisSidesTruth) {
  set_sas_confirm_mode(SecurityProfile::Paranoid);
  for (int round = 0; round < 20; ++round) {
    auto [mine, peer] = transport::testing::memory_link_pair();
    set_sas_confirm_handler([peer = peer](SasPrompt) -> asio::awaitable<bool> {
      peer->close(0, {});  // the peer's close lands as this user answers
      co_return false;
    });
    SessionLink link;
    link.link = mine;
    link.role = 1;
    link.sas = "00000003";
    link.peer_fingerprint = std::string(64, 'e');
    auto r = rt_.block_on(sas_gate(link, "ROOM"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, sas_refusal_error(true)) << round;
    EXPECT_EQ(r.error().cls, core::FailureClass::SasRejected) << round;
  }
}

}  // namespace
}  // namespace nilvo::agent
