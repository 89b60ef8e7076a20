// The desktop's SAS handler on a runtime in virtual time: the automatic yes of a verified pin,
// the policy that demands the comparison, the marks of a queued question (first meeting,
// changed key, missing key), an unreadable pins file, the 300 s wait and the answer bytes.
#include "gui/app/sas_confirm.hpp"

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "tag/pins.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;

// Tests that use this room find the peer that enter_room registers under it. Rooms such as
// "ABCD-EFGH" or "ROOM" have no entry in the peer table.
constexpr const char* kRoom = "t#room-token";

// A key of nullopt stands for a peer that presents no identity. Role 1 must reach the question as
// "receiving", and relayed is set to true here because a Copy starts with false, so the flag can
// only come from the prompt.
agent::SasPrompt prompt(std::string room, std::optional<std::string> key, bool requires_verify = false) {
  agent::SasPrompt p;
  p.sas = "1234-5678";
  p.peer_fingerprint = "fp";
  p.code = std::move(room);
  p.peer_identity = std::move(key);
  p.role = 1;
  p.relayed = true;
  p.peer_requires_verify = requires_verify;
  return p;
}

// What the queued question carried (its reply aside).
struct Copy {
  std::string code, role;
  std::optional<std::string> peer_tag, presented_key;
  bool relayed = false, first_time = false, key_changed = false, key_missing = false;
};
// While asked is false the handler decided without a question, and asked_at and copy hold only
// their defaults.
struct Seen {
  bool asked = false;
  runtime::SteadyTime asked_at{};  // when the answerer found the question queued
  Copy copy;
};

class SasHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The confirm mode and the enforce flag belong to the process, not to the fixture, so they are
    // reset on both sides of a test. Tests that set no mode run with the one this reset gives.
    agent::reset_sas_gate_for_tests();
    ::setenv("NILVO_TAG_PINS_PATH", pins_path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NILVO_TAG_PINS_PATH");
    agent::reset_sas_gate_for_tests();
  }
  std::filesystem::path pins_path() const { return dir_.path() / "pins.json"; }

  // The pin is stored under "alice" while enter_room registers "Alice"; the tests count on the
  // handler matching the two. The ASSERT leaves only this helper, so a failed write is reported
  // but the calling test goes on.
  void pin(std::string key, bool verified) { ASSERT_TRUE(tag::record_pin("alice", key, verified).has_value()); }

  // Runs the handler for `p`; answers a queued question with `byte` (none: never).
  std::pair<bool, Seen> ask(agent::SasPrompt p, std::optional<std::uint8_t> byte) {
    Seen seen;
    auto answering = [&]() -> boost::asio::awaitable<void> {
      for (;;) {
        {
          // The lock ends with this inner block, before the sleep below. Held across the
          // suspension, it would keep the handler from queuing its question.
          std::lock_guard lock(queue_->mutex);
          if (!queue_->value.empty()) {
            SasRequest& r = queue_->value.front();
            seen.asked = true;
            seen.asked_at = clock_->now();
            seen.copy.code = r.code;
            seen.copy.role = r.role;
            seen.copy.peer_tag = r.peer_tag;
            seen.copy.presented_key = r.presented_key;
            seen.copy.relayed = r.relayed;
            seen.copy.first_time = r.first_time;
            seen.copy.key_changed = r.key_changed;
            seen.copy.key_missing = r.key_missing;
            // The answer goes out before the pop, because r refers to the front element and dies
            // with it. Without a byte the request stays queued, which the unanswered case looks at
            // afterwards.
            if (byte) {
              (void)r.reply.send(*byte);
              queue_->value.pop_front();
            }
            co_return;
          }
        }
        co_await runtime::sleep_for(10ms);
      }
    };
    // The answerer must be running before block_on, since the handler may not return until its
    // question is answered or its wait is over.
    auto answerer = rt_.spawn(answering());
    const bool result = rt_.block_on(confirm_sas_gui(std::move(p), queue_, peers_, nullptr));
    // With no question ever queued the answerer would poll forever and the join would not return.
    // The join itself is needed in both cases, because the coroutine refers to seen, byte and the
    // lambda on this stack frame.
    if (!seen.asked) answerer.abort();
    (void)rt_.block_on(answerer.join());
    return std::pair<bool, Seen>(result, seen);
  }

  // The tests keep the returned Registration in a local for the whole of ask, so that the entry is
  // there while the handler looks the room up.
  tag::TagPeerTable::Registration enter_room() {
    return tag::TagPeerTable::set_pending_tag_peer(peers_, kRoom, "Alice", std::nullopt);
  }

  testkit::ScratchDir dir_{"nilvo-gui-sas"};
  // Members are built in declaration order: the clock has to stand before the runtime that
  // receives it.
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime rt_{runtime::Runtime::Options{}, clock_};
  SharedPtr<SasQueueValue> queue_ = std::make_shared<Shared<SasQueueValue>>();
  std::shared_ptr<tag::TagPeerTable> peers_ = std::make_shared<tag::TagPeerTable>();
};

// Byte 1 would also produce a yes if a question were queued, so a true result proves little here;
// it is asked staying false that shows the pin alone decided.
TEST_F(SasHandler, AVerifiedPinUnderSimpleConfirmsWithoutAskingAndRefreshesThePin) {
  agent::set_sas_confirm_mode(core::SecurityProfile::Simple);
  pin("KEY-A", true);
  const auto before = tag::lookup_pin("alice").value().value();
  clock_->advance(10s);
  auto room = enter_room();
  auto [ok, seen] = ask(prompt(kRoom, "KEY-A"), 1);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(seen.asked);
  EXPECT_TRUE(peers_->find(kRoom)->pin_confirmed);
  const auto after = tag::lookup_pin("alice").value().value();
  EXPECT_GE(after.last_verified, before.last_verified);
  EXPECT_EQ(after.pubkey, "KEY-A");
}

// The pin is verified and matches the presented key, which under Simple alone would confirm
// silently. Each case adds one reason to ask all the same, and since the key is known, no mark may
// be set.
TEST_F(SasHandler, ThePolicyThatDemandsTheComparisonAsksPlainly) {
  struct Case {
    const char* name;
    core::SecurityProfile level;
    bool enforce, peer_requires;
  } cases[] = {
      {"standard, peer requires", core::SecurityProfile::Standard, false, true},
      {"paranoid", core::SecurityProfile::Paranoid, false, false},
      {"enforce under simple", core::SecurityProfile::Simple, true, false},
  };
  pin("KEY-A", true);
  for (const auto& c : cases) {
    agent::set_sas_confirm_mode(c.level);
    agent::set_enforce_verification(c.enforce);
    auto room = enter_room();
    auto [ok, seen] = ask(prompt(kRoom, "KEY-A", c.peer_requires), 1);
    EXPECT_TRUE(ok) << c.name;
    ASSERT_TRUE(seen.asked) << c.name;
    EXPECT_FALSE(seen.copy.first_time || seen.copy.key_changed || seen.copy.key_missing) << c.name;
    EXPECT_EQ(seen.copy.peer_tag, "Alice") << c.name;
  }
}

// A pin that was never verified counts as a first meeting even when the key matches. With KEY-B
// pinned and KEY-A presented the key has changed; with no key presented, only a verified pin makes
// it missing.
TEST_F(SasHandler, MarksOfTheQuestionByPin) {
  struct Case {
    const char* name;
    std::optional<std::string> pinned;
    bool verified;
    std::optional<std::string> presented;
    bool first, changed, missing;
  } cases[] = {
      {"no pin", std::nullopt, false, "KEY-A", true, false, false},
      {"other key", "KEY-B", true, "KEY-A", false, true, false},
      {"same key unverified", "KEY-A", false, "KEY-A", true, false, false},
      {"no key, verified pin", "KEY-A", true, std::nullopt, false, false, true},
      {"no key, no pin", std::nullopt, false, std::nullopt, false, false, false},
  };
  // The marks must be the same at both levels: none of these cases has a matching verified pin, so
  // Simple has to ask as well.
  for (auto level : {core::SecurityProfile::Simple, core::SecurityProfile::Paranoid}) {
    agent::set_sas_confirm_mode(level);
    for (const auto& c : cases) {
      // Each case starts without a pins file, or the pin of the case before would decide its
      // marks. Removing a file that does not exist is no error.
      std::filesystem::remove(pins_path());
      if (c.pinned) pin(*c.pinned, c.verified);
      auto room = enter_room();
      auto [ok, seen] = ask(prompt(kRoom, c.presented), 0);
      EXPECT_FALSE(ok) << c.name;
      ASSERT_TRUE(seen.asked) << c.name;
      EXPECT_EQ(seen.copy.first_time, c.first) << c.name;
      EXPECT_EQ(seen.copy.key_changed, c.changed) << c.name;
      EXPECT_EQ(seen.copy.key_missing, c.missing) << c.name;
      EXPECT_EQ(seen.copy.code, "1234-5678");
      EXPECT_EQ(seen.copy.role, "receiving");
      EXPECT_TRUE(seen.copy.relayed);
    }
  }
}

// KEY-A is pinned and verified, yet the prompt's room is not in the peer table, so there is no tag
// to look a pin up by and the question carries neither a name nor a mark.
TEST_F(SasHandler, AnOrdinaryRoomIsAlwaysAPlainQuestion) {
  pin("KEY-A", true);
  auto room = enter_room();  // another room's peer does not count
  auto [ok, seen] = ask(prompt("ABCD-EFGH", "KEY-A"), 1);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(seen.asked);
  EXPECT_FALSE(seen.copy.peer_tag.has_value());
  EXPECT_FALSE(seen.copy.first_time || seen.copy.key_changed || seen.copy.key_missing);
}

// A file that cannot be parsed does not show whether the peer was met before, so neither mark may
// be claimed. The yes given here must not write a pin either: that would replace the file and
// whatever could still be recovered from it.
TEST_F(SasHandler, AnUnreadablePinsFileAsksUnverifiedNeverFirstTimeAndIsKept) {
  std::ofstream(pins_path()) << "{broken";
  agent::set_sas_confirm_mode(core::SecurityProfile::Simple);
  auto room = enter_room();
  auto [ok, seen] = ask(prompt(kRoom, "KEY-A"), 1);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(seen.asked);
  EXPECT_FALSE(seen.copy.first_time);
  EXPECT_FALSE(seen.copy.key_changed);
  std::ifstream in(pins_path());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{broken");
}

TEST_F(SasHandler, AnswerBytesAndTheUnansweredWait) {
  // Only byte 1 is a yes, as the tests above show; every value tried here refuses, so the answer
  // is not read as "anything but zero".
  for (std::uint8_t byte : {0, 2, 255}) {
    auto [ok, seen] = ask(prompt("ROOM", std::nullopt), byte);
    EXPECT_TRUE(seen.asked);
    EXPECT_FALSE(ok) << int(byte);
  }
  // The wait counts from the question: the time before it (the pins read on the blocking pool,
  // while the answerer's polls move the virtual clock on) is not part of it.
  auto [ok, seen] = ask(prompt("ROOM", std::nullopt), std::nullopt);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(seen.asked);
  // A question queued at t is seen by t + 10 ms at the latest and given up at t + 300 s, which
  // leaves at least 299.99 s between the two.
  EXPECT_GE(clock_->now() - seen.asked_at, 300s - 10ms);  // found at most one poll after it was queued
  EXPECT_LT(clock_->now() - seen.asked_at, 301s);
  // The request may still be queued; a late answer reaches nobody.
  std::lock_guard lock(queue_->mutex);
  // The three answered questions were popped, so the one left is the unanswered one. The ASSERT
  // also guards the front() calls below, which need a queue that is not empty.
  ASSERT_EQ(queue_->value.size(), 1u);
  EXPECT_TRUE(queue_->value.front().reply.is_receiver_gone());
  EXPECT_FALSE(queue_->value.front().reply.send(1).has_value());
}

}  // namespace
}  // namespace nilvo::gui
