// The tag-room steps of a SAS question: the room's peer (tag rooms only), the stored pin with an
// unreadable pins file said and read as "cannot tell" (never as a first meeting, and never
// rewritten), the pin check over what was stored, the automatic yes and the pinning after a yes.
#include "tag/sas_steps.hpp"

#include "core/tests/secrets_fixture.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace nilvo::tag {
namespace {

using core::testing::read_raw;
using core::testing::SecretsTest;
using core::testing::write_raw;

TEST(TagSasSteps, OnlyATagRoomHasAPeer) {
  auto table = std::make_shared<TagPeerTable>();
  auto entered = TagPeerTable::set_pending_tag_peer(table, "t#room", "alice", "o1");
  auto odd = TagPeerTable::set_pending_tag_peer(table, "room", "bob", std::nullopt);  // not a tag room
  const auto peer = tag_room_peer(*table, "t#room");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->peer_tag, "alice");
  EXPECT_FALSE(tag_room_peer(*table, "t#other"));
  EXPECT_FALSE(tag_room_peer(*table, "room")) << "a room that is no tag room is never looked up";
}

// What the presented key says against what was stored; the automatic yes only for the verified
// pinned key under a policy that does not demand the comparison.
TEST(TagSasSteps, PinCheckAndTheAutomaticYes) {
  const StoredPin none{};
  const StoredPin seen{Pin{"k1", false, 1, 1}, std::nullopt};
  const StoredPin verified{Pin{"k1", true, 1, 2}, std::nullopt};
  const StoredPin unreadable{std::nullopt, "the pins file is not readable"};
  const std::optional<std::string> k1 = "k1", k2 = "k2", no_key;
  struct Case {
    const char* name;
    std::optional<std::string> key;
    StoredPin stored;
    PinCheck want;
  } cases[] = {
      {"a key, no pin", k1, none, PinCheck::NoPin},
      {"the key only seen", k1, seen, PinCheck::NoPin},
      {"another key", k2, verified, PinCheck::Changed},
      {"no key, verified pin", no_key, verified, PinCheck::Missing},
      {"no key, no verified pin", no_key, seen, PinCheck::Unknown},
      {"the verified key", k1, verified, PinCheck::Matches},
      {"a key, unreadable file", k1, unreadable, PinCheck::Unverifiable},
      {"no key, unreadable file", no_key, unreadable, PinCheck::Unverifiable},
  };
  for (const auto& c : cases) {
    const PinCheck check = check_peer_key(c.key, c.stored);
    EXPECT_EQ(check, c.want) << c.name;
    EXPECT_EQ(confirmed_by_pin(check, false), c.want == PinCheck::Matches) << c.name;
    EXPECT_FALSE(confirmed_by_pin(check, true)) << c.name << ": the policy demands the comparison";
  }
}

// A pins file that cannot be read is no "no pin": the lookup says why (a "tag" warning event),
// the peer's key is then unverifiable, pinning it after a yes fails with the text a front end
// shows, and the file is left as it was.
TEST_F(SecretsTest, AnUnreadablePinsFileIsNoFirstMeeting) {
  runtime::Runtime rt;
  ASSERT_TRUE(record_pin("alice", "k1"));
  EXPECT_EQ(rt.block_on(stored_pin("alice")).pin->pubkey, "k1");
  EXPECT_FALSE(rt.block_on(stored_pin("bob")).pin);

  const std::string broken = R"({"pins": {"alice": {"pubkey": "k1"}}})";
  write_raw(pins_path(), broken);
  runtime::EventRecorder events;
  const StoredPin stored = rt.block_on(stored_pin("Alice"));
  EXPECT_FALSE(stored.pin);
  ASSERT_TRUE(stored.unreadable);
  EXPECT_NE(stored.unreadable->find("is not readable"), std::string::npos) << *stored.unreadable;
  const auto said = events.events();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].category, "tag");
  EXPECT_EQ(said[0].level, runtime::EventLevel::warning);
  EXPECT_EQ(said[0].text, "[tag] pins: @Alice is treated as unverified: " + *stored.unreadable);
  EXPECT_EQ(check_peer_key(std::optional<std::string>("k2"), stored), PinCheck::Unverifiable);

  auto pinned = rt.block_on(pin_key("alice", "k2"));
  ASSERT_FALSE(pinned);
  EXPECT_TRUE(pinned.error().starts_with("the key of @alice was not pinned: the pins file ")) << pinned.error();
  EXPECT_EQ(read_raw(pins_path()), broken);
}

TEST_F(SecretsTest, PinKeyPinsTheKeyVerified) {
  runtime::Runtime rt;
  ASSERT_TRUE(record_pin("alice", "k1", false));
  ASSERT_TRUE(rt.block_on(pin_key("alice", "k1")));
  EXPECT_TRUE(lookup_pin("alice").value()->verified);
  ASSERT_TRUE(rt.block_on(pin_key("alice", "k2")));  // a changed key confirmed: pinned afresh
  const Pin now = lookup_pin("alice").value().value();
  EXPECT_EQ(now.pubkey, "k2");
  EXPECT_TRUE(now.verified);
  EXPECT_EQ(now.first_seen, now.last_verified);
}

}  // namespace
}  // namespace nilvo::tag
