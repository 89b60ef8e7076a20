// The chat preferences file: the reading rules, the written form, the merge of one front end's
// changes and the save of a whole map, an unreadable file moved aside (and said so) instead of
// lost, sealing while the profile key is held, a locked profile that writes nothing.
#include "tag/chat_prefs.hpp"

#include "core/sealed.hpp"
#include "core/tests/secrets_fixture.hpp"
#include "core/userdirs.hpp"
#include "runtime/events.hpp"
#include "tag/tests/support/chat_prefs_cases.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace nilvo::tag {
namespace {

namespace fs = std::filesystem;
using core::testing::read_raw;
using core::testing::write_raw;
using testing::entries_named;
using testing::kMuted;
using testing::kPinned;
using testing::pref;

class ChatPrefs : public core::testing::SecretsTest {
 protected:
  fs::path file() const { return *chat_prefs_path(); }
};

TEST(ChatPrefsFile, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"empty object with version", R"({"version":1})", true},
      {"any version in range", R"({"version":4294967295,"chats":{}})", true},
      {"unknown members ignored", R"({"version":1,"x":[1],"chats":{"bob":{"y":null,"muted":true}}})", true},
      {"no version", R"({"chats":{"bob":{"muted":true}}})", false},
      {"version out of range", R"({"version":4294967296})", false},
      {"negative version", R"({"version":-1})", false},
      {"null version", R"({"version":null})", false},
      {"version twice", R"({"version":1,"version":1})", false},
      {"chats null", R"({"version":1,"chats":null})", false},
      {"chats an array", R"({"version":1,"chats":[]})", false},
      {"fraction in cleared_ts", R"({"version":1,"chats":{"bob":{"cleared_ts":1.5}}})", false},
      {"quoted number", R"({"version":1,"chats":{"bob":{"cleared_seq":"5"}}})", false},
      {"i64 overflow", R"({"version":1,"chats":{"bob":{"cleared_seq":9223372036854775808}}})", false},
      {"string for a boolean", R"({"version":1,"chats":{"bob":{"muted":"true"}}})", false},
      {"null member", R"({"version":1,"chats":{"bob":{"pinned_msg_id":null}}})", false},
      {"member twice", R"({"version":1,"chats":{"bob":{"muted":true,"muted":false}}})", false},
      {"number in deleted", R"({"version":1,"chats":{"bob":{"deleted":["a",1]}}})", false},
      {"trailing text", R"({"version":1} x)", false},
      {"not JSON", "prefs", false},
  };
  for (const auto& c : cases) {
    auto read = read_prefs_file(c.text);
    EXPECT_EQ(read.has_value(), c.readable) << c.name << (read ? "" : ": " + read.error().text_with_path());
  }
  // A peer key given twice: the later value stands; absent members take their defaults.
  auto twice = read_prefs_file(R"({"version":3,"chats":{"bob":{"pinned":true},"bob":{"muted":true}}})");
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->chats.size(), 1u);
  EXPECT_EQ(twice->chats.at("bob"), kMuted);
}

TEST(ChatPrefsFile, WrittenFormRoundTrips) {
  ChatPrefMap chats;
  chats["bob"] = pref([](ChatPref& p) {
    p.pinned = true;
    p.cleared_seq = -3;
    p.cleared_ts = 1700000000;
    p.pinned_msg_id = "m/1?";
    p.pinned_msg_body = "h\xC3\xA9llo \"x\"";
    p.deleted = {"a", "b"};
  });
  chats["carol"] = ChatPref{};
  const std::string text = encode_prefs_file(chats);
  EXPECT_EQ(text, R"({
  "version": 1,
  "chats": {
    "bob": {
      "pinned": true,
      "archived": false,
      "muted": false,
      "cleared_seq": -3,
      "cleared_ts": 1700000000,
      "pinned_msg_id": "m/1?",
      "pinned_msg_body": "h)" "\xC3\xA9" R"(llo \"x\"",
      "deleted": [
        "a",
        "b"
      ]
    },
    "carol": {
      "pinned": false,
      "archived": false,
      "muted": false,
      "cleared_seq": 0,
      "cleared_ts": 0,
      "pinned_msg_id": "",
      "pinned_msg_body": "",
      "deleted": []
    }
  }
})");
  auto back = read_prefs_file(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->chats, chats);
  EXPECT_EQ(encode_prefs_file({}), "{\n  \"version\": 1,\n  \"chats\": {}\n}");
}

// The merge replaces the chats it names (keys normalised) and keeps the others; the save
// writes the map it is given, as it is given.
TEST_F(ChatPrefs, MergeNamesChatsSaveWritesTheWholeMap) {
  EXPECT_TRUE(chat_prefs_file().empty());
  auto first = merge_chat_prefs({{"@Bob", kMuted}, {"not a tag", kPinned}});
  ASSERT_TRUE(first.chats) << first.chats.error();
  EXPECT_EQ(*first.chats, (ChatPrefMap{{"bob", kMuted}, {"not a tag", kPinned}}));
  EXPECT_FALSE(first.notice);

  auto second = merge_chat_prefs({{"carol", kPinned}, {"BOB", kPinned}});
  ASSERT_TRUE(second.chats);
  EXPECT_EQ(chat_prefs_file(), (ChatPrefMap{{"bob", kPinned}, {"carol", kPinned}, {"not a tag", kPinned}}));

  auto saved = save_chat_prefs({{"Dave", kMuted}});
  ASSERT_TRUE(saved.chats);
  EXPECT_EQ(read_raw(file()), encode_prefs_file({{"Dave", kMuted}}));
}

// Neither writer replaces a file it could not read: the file is moved aside under a dated name
// of its own (a second one within the same second gets "-2"), the front end gets a notice and a
// "tag" warning event says where it went.
TEST_F(ChatPrefs, AnUnreadableFileIsMovedAsideNotLost) {
  const fs::path dir = file().parent_path();
  const std::string bad = R"({"chats":{"carol":{"pinned":true}}})";  // no version
  write_raw(file(), bad);
  EXPECT_TRUE(chat_prefs_file().empty());
  EXPECT_EQ(read_raw(file()), bad);  // reading changes nothing

  runtime::EventRecorder events;
  auto merged = merge_chat_prefs({{"bob", kMuted}});
  ASSERT_TRUE(merged.chats) << merged.chats.error();
  EXPECT_EQ(*merged.chats, (ChatPrefMap{{"bob", kMuted}}));
  auto aside = entries_named(dir, "chat_prefs.json.unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_raw(aside[0]), bad);
  ASSERT_TRUE(merged.notice);
  EXPECT_NE(merged.notice->find("missing field `version`"), std::string::npos) << *merged.notice;
  EXPECT_NE(merged.notice->find(aside[0].filename().string()), std::string::npos) << *merged.notice;
  const auto said = events.events();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].category, "tag");
  EXPECT_EQ(said[0].level, runtime::EventLevel::warning);
  EXPECT_TRUE(said[0].text.starts_with("[tag] chat prefs: " + file().string() + " could not be read (")) << said[0].text;
  EXPECT_TRUE(said[0].text.ends_with("moved aside to " + aside[0].string())) << said[0].text;

  // One bad member is enough; the save keeps the old file the same way.
  const std::string one_bad = R"({"version":1,"chats":{"carol":{"pinned":true},"dave":{"cleared_ts":1.5}}})";
  write_raw(file(), one_bad);
  auto saved = save_chat_prefs({{"bob", kPinned}});
  ASSERT_TRUE(saved.chats);
  ASSERT_TRUE(saved.notice);
  EXPECT_NE(saved.notice->find("chats.dave.cleared_ts: invalid type"), std::string::npos) << *saved.notice;
  aside = entries_named(dir, "chat_prefs.json.unreadable-");
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_TRUE(read_raw(aside[0]) == one_bad || read_raw(aside[1]) == one_bad);
  EXPECT_EQ(chat_prefs_file(), (ChatPrefMap{{"bob", kPinned}}));

  // A good file is not moved.
  EXPECT_FALSE(merge_chat_prefs({}).notice);
  EXPECT_EQ(entries_named(dir, "chat_prefs.json.unreadable-").size(), 2u);
}

// With the key held a plaintext file is read and then stored sealed; without it nothing is
// read and nothing written, by either writer.
TEST_F(ChatPrefs, SealedWhileTheKeyIsHeldAndLockedWithout) {
  unlock("alice");
  write_raw(file(), R"({"version":1,"chats":{"carol":{"archived":true}}})");
  auto merged = merge_chat_prefs({{"bob", kMuted}});
  ASSERT_TRUE(merged.chats) << merged.chats.error();
  const std::string sealed = read_raw(file());
  EXPECT_TRUE(core::looks_sealed(sealed));
  EXPECT_EQ(chat_prefs_file().size(), 2u);

  core::derive_profile_key(core::AccountKey{});
  ASSERT_FALSE(core::held_profile_key());
  EXPECT_TRUE(chat_prefs_file().empty());
  for (auto* write : {&merge_chat_prefs, &save_chat_prefs}) {
    auto locked = (*write)({{"bob", kPinned}});
    ASSERT_FALSE(locked.chats);
    EXPECT_EQ(locked.chats.error(), core::kProfileLockedText);
  }
  EXPECT_EQ(read_raw(file()), sealed);
  EXPECT_TRUE(entries_named(file().parent_path(), "chat_prefs.json.unreadable-").empty());
}

}  // namespace
}  // namespace nilvo::tag
