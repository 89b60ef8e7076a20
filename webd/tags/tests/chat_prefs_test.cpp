// The chat preferences file and GET/POST /api/tag/chat-prefs: the reading rules, the written
// form, merging one chat at a time without touching the others, keys normalised, an unreadable
// file moved aside instead of lost, sealing while the profile key is held, a locked profile,
// concurrent POSTs under the settings lock.
#include "webd/tags/chat_prefs.hpp"

#include "core/atomic_file.hpp"
#include "core/identity.hpp"
#include "core/keychain.hpp"
#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"
#include "webd/tests/support/live_daemon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using testing::LiveDaemon;

// Reads the bytes unchanged. A file that can't be opened gives an empty string rather than an
// error, so a missing file shows up in the comparisons as a mismatch.
std::string read_raw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Creates the folders first, because a test may put a file in place before anything else has made
// them. The stream is a temporary, so it is flushed and closed before the function returns and a
// request sent next sees the whole file.
void write_raw(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The entries of `dir` whose names begin with `prefix`.
std::vector<fs::path> named(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  // The iteration order is unspecified, so callers check the size before they use an index. A
  // `dir` that doesn't exist throws.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// A ChatPref with the members `set` gives it, the others at their defaults.
template <class Set>
ChatPref pref(Set set) {
  ChatPref p;
  set(p);
  return p;
}
// Compared as a whole struct, so a test against it also proves that the other members are at their
// defaults.
const ChatPref kMuted = pref([](ChatPref& p) { p.muted = true; });

// The form of one entry in a reply: compact, members in alphabetical order. The file on disk has
// its own order and indentation (see WrittenFormRoundTrips). The peer's name is not part of it, so
// it serves for "dave" as well.
constexpr std::string_view kMutedBob =
    R"({"archived":false,"cleared_seq":0,"cleared_ts":0,"deleted":[],"muted":true,"pinned":false,"pinned_msg_body":"","pinned_msg_id":""})";

class ChatPrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::make_private_temp_dir(fs::temp_directory_path(), "webd-chat-prefs-");
    ASSERT_TRUE(made);
    tmp_ = *made;
    ::setenv("NILVO_CONFIG_ROOT", (tmp_ / "root").c_str(), 1);
    // Replaces the platform keychain for the time the optional holds a value, so the tests leave
    // the user's own keychain alone.
    keychain_.emplace(std::make_shared<platform::MemoryKeychain>());
    // The active account and the held key belong to the process, not to the fixture. Both are
    // cleared here and again in TearDown, so no test starts with what another one left.
    core::set_active_account(std::nullopt);
    core::derive_profile_key(core::AccountKey{});
  }
  void TearDown() override {
    core::set_active_account(std::nullopt);
    core::derive_profile_key(core::AccountKey{});
    keychain_.reset();
    ::unsetenv("NILVO_CONFIG_ROOT");
    fs::remove_all(tmp_);
  }
  // The account `who` active with its profile key held.
  void unlock(const std::string& who) {
    // The account is made active before its key is derived, and the key carries the same name. The
    // key bytes are fixed; the tests need a key that is held, not a particular one.
    core::set_active_account(who);
    core::KeyBytes key{};
    key.fill(9);
    core::derive_profile_key(core::AccountKey(key, 1, who));
    ASSERT_TRUE(core::held_profile_key());
  }
  // Asked again on each call, so it follows the config root and account of that moment. The result
  // is dereferenced unchecked: call it only while a path can be determined.
  fs::path file() const { return *chat_prefs_path(); }

  fs::path tmp_;
  std::optional<platform::ScopedKeychainBackend> keychain_;
};

TEST_F(ChatPrefs, ReadingRules) {
  // Each row is a whole file and whether it must be readable. The numeric rows sit on the limits:
  // 4294967295 (2^32 - 1) is the last version accepted and 4294967296 is refused;
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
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
    // EXPECT lets the remaining rows run after a mismatch. A row refused against expectation also
    // prints the reader's error.
    EXPECT_EQ(read.has_value(), c.readable) << c.name << (read ? "" : ": " + read.error().text_with_path());
  }
  // A peer key given twice: the later value stands; absent members take their defaults.
  auto twice = read_prefs_file(R"({"version":3,"chats":{"bob":{"pinned":true},"bob":{"muted":true}}})");
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->chats.size(), 1u);
  // Equality with kMuted shows that the second "bob" replaces the first whole: a merge would have
  // kept `pinned`. A repeated member inside one chat is refused instead, as the table above has
  // it.
  EXPECT_EQ(twice->chats.at("bob"), kMuted);
}

TEST_F(ChatPrefs, WrittenFormRoundTrips) {
  ChatPrefMap chats;
  chats["bob"] = pref([](ChatPref& p) {
    p.pinned = true;
    // A negative number, a slash, a two-byte UTF-8 character and quotes, to pin down how each is
    // written.
    p.cleared_seq = -3;
    p.cleared_ts = 1700000000;
    p.pinned_msg_id = "m/1?";
    p.pinned_msg_body = "h\xC3\xA9llo \"x\"";
    p.deleted = {"a", "b"};
  });
  chats["carol"] = ChatPref{};
  const std::string text = encode_prefs_file(chats);
  // Compared byte for byte: two-space indent, no newline at the end, the UTF-8 bytes unescaped,
  // defaults written out and an empty `deleted` kept on one line. The literal is split around
  // \xC3\xA9 because a raw string doesn't interpret escapes.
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

TEST_F(ChatPrefs, FetchAndMergeOneChatAtATime) {
  LiveDaemon d;
  auto empty = d.get("/api/tag/chat-prefs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"chats":{},"ok":true})");
  EXPECT_EQ(empty.header("cache-control"), "no-store");
  EXPECT_EQ(empty.header("content-type"), "application/json");

  // Refusals touch nothing: the body's first (even without the CSRF header), then the header.
  EXPECT_EQ(d.post("/api/tag/chat-prefs", R"({"chats":)", false).status, 400);
  // Well-formed JSON of the wrong type gives 422, where the cut-off body above gives 400.
  EXPECT_EQ(d.post("/api/tag/chat-prefs", R"({"chats":{"bob":{"muted":1}}})").status, 422);
  auto no_csrf = d.post("/api/tag/chat-prefs", R"({"chats":{"bob":{"muted":true}}})", false);
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(no_csrf.body, "missing or invalid CSRF token");
  EXPECT_FALSE(fs::exists(file()));

  // A valid tag is stored lowercase without "@"; any other key as it came.
  auto first = d.post("/api/tag/chat-prefs", R"({"chats":{"@Bob":{"muted":true},"not a tag":{"pinned":true}}})");
  EXPECT_EQ(first.status, 200);
  // The reply to a POST is the full map after the merge, the same text that the next GET returns.
  EXPECT_EQ(first.body, std::string(R"({"chats":{"bob":)") + std::string(kMutedBob) +
                            R"(,"not a tag":{"archived":false,"cleared_seq":0,"cleared_ts":0,"deleted":[],"muted":false,"pinned":true,"pinned_msg_body":"","pinned_msg_id":""}},"ok":true})");
  EXPECT_EQ(d.get("/api/tag/chat-prefs").body, first.body);

  // One chat named: its entry replaced whole, the others kept; the later of a repeated key.
  auto second = d.post("/api/tag/chat-prefs",
                       R"({"chats":{"not a tag":{"archived":true},"carol":{"pinned":true},"carol":{"cleared_seq":7}}})");
  ASSERT_EQ(second.status, 200);
  // No profile key is held in this test, so the file is plain text and can be parsed directly.
  auto stored = read_prefs_file(read_raw(file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->chats.size(), 3u);
  EXPECT_EQ(stored->chats.at("bob"), kMuted);
  // `pinned` from the first POST is gone: members missing from a posted entry go back to their
  // defaults and don't keep the stored value.
  EXPECT_EQ(stored->chats.at("not a tag"), pref([](ChatPref& p) { p.archived = true; }));
  EXPECT_EQ(stored->chats.at("carol"), pref([](ChatPref& p) { p.cleared_seq = 7; }));

  // A file of another writer: any version, unknown members; an empty POST writes it back as ours.
  write_raw(file(), R"({"version":7,"extra":true,"chats":{"dave":{"muted":true,"colour":"red"}}})");
  auto rewritten = d.post("/api/tag/chat-prefs", "{}");
  EXPECT_EQ(rewritten.body, std::string(R"({"chats":{"dave":)") + std::string(kMutedBob) + R"(},"ok":true})");
  // Version 7 has become 1, and "extra" and "colour" are dropped.
  EXPECT_EQ(read_raw(file()), encode_prefs_file({{"dave", kMuted}}));
}

TEST_F(ChatPrefs, UnreadableFileIsMovedAsideNotLost) {
  LiveDaemon d;
  const fs::path dir = file().parent_path();
  const std::string bad = R"({"chats":{"carol":{"pinned":true}}})";  // no version
  write_raw(file(), bad);
  // GET answers as if there were no file and gives no notice; only a POST moves the file.
  EXPECT_EQ(d.get("/api/tag/chat-prefs").body, R"({"chats":{},"ok":true})");
  EXPECT_EQ(read_raw(file()), bad);  // reading changes nothing

  ::testing::internal::CaptureStderr();
  auto posted = d.post("/api/tag/chat-prefs", R"({"chats":{"bob":{"muted":true}}})");
  // The capture ends before the first ASSERT, so a failure can't leave stderr redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto reply = nlohmann::json::parse(posted.body);
  // Only "bob": carol's entry is not carried over from the unreadable file, it survives in the
  // copy set aside. The chats are compared apart from the notice, whose file name varies.
  EXPECT_EQ(reply["chats"].dump(), std::string(R"({"bob":)") + std::string(kMutedBob) + "}");
  const auto aside = named(dir, "chat_prefs.json.unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_raw(aside[0]), bad);
  const std::string notice = reply["notice"];
  EXPECT_NE(notice.find("missing field `version`"), std::string::npos) << notice;
  // The notice names the file alone, the log line below its full path.
  EXPECT_NE(notice.find(aside[0].filename().string()), std::string::npos) << notice;
  EXPECT_NE(err.find("[tag] chat prefs: "), std::string::npos) << err;
  EXPECT_NE(err.find("moved aside to " + aside[0].string()), std::string::npos) << err;

  // One bad member: moved too, under a name of its own within the same second.
  write_raw(file(), R"({"version":1,"chats":{"carol":{"pinned":true},"dave":{"cleared_ts":1.5}}})");
  ::testing::internal::CaptureStderr();
  auto again = d.post("/api/tag/chat-prefs", R"({"chats":{"bob":{"pinned":true}}})");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(nlohmann::json::parse(again.body)["notice"].get<std::string>().find("chats.dave.cleared_ts: invalid type"),
            std::string::npos);
  // Two files, so the second move did not overwrite the first.
  EXPECT_EQ(named(dir, "chat_prefs.json.unreadable-").size(), 2u);
  // A good file is not moved.
  EXPECT_EQ(d.post("/api/tag/chat-prefs", "{}").body.find("notice"), std::string::npos);
  EXPECT_EQ(named(dir, "chat_prefs.json.unreadable-").size(), 2u);
}

TEST_F(ChatPrefs, SealedWhileTheKeyIsHeldAndLockedWithout) {
  unlock("alice");
  LiveDaemon d;
  // A plaintext file of the account is read, then stored sealed.
  write_raw(file(), R"({"version":1,"chats":{"carol":{"archived":true}}})");
  auto posted = d.post("/api/tag/chat-prefs", R"({"chats":{"bob":{"muted":true}}})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string sealed = read_raw(file());
  EXPECT_TRUE(core::looks_sealed(sealed));
  // Two layers: the outer result is the error of reading, the inner one whether there was a
  // record. Both must hold before the double dereference.
  auto opened = core::read_sealed_file(file());
  ASSERT_TRUE(opened && *opened);
  auto stored = read_prefs_file(**opened);
  ASSERT_TRUE(stored);
  // carol from the plaintext file and bob from the POST, so the old file was merged and not set
  // aside.
  EXPECT_EQ(stored->chats.size(), 2u);
  EXPECT_EQ(d.get("/api/tag/chat-prefs").body, posted.body);

  // Without the key: GET shows nothing, POST refuses with the locked text, the record stays.
  core::derive_profile_key(core::AccountKey{});
  // The account stays active, only its key is gone, so file() still names the sealed record.
  ASSERT_FALSE(core::held_profile_key());
  EXPECT_EQ(d.get("/api/tag/chat-prefs").body, R"({"chats":{},"ok":true})");
  auto locked = d.post("/api/tag/chat-prefs", R"({"chats":{"bob":{"pinned":true}}})");
  EXPECT_EQ(locked.status, 500);
  EXPECT_EQ(locked.body, std::string(R"({"error":")") + std::string(core::kProfileLockedText) + R"(","ok":false})");
  EXPECT_EQ(read_raw(file()), sealed);
  // A locked record doesn't count as unreadable. Moving it aside would hide it from the account
  // after the next unlock.
  EXPECT_TRUE(named(file().parent_path(), "chat_prefs.json.unreadable-").empty());
}

TEST_F(ChatPrefs, ConcurrentPostsAllLand) {
  LiveDaemon d;
  constexpr int kPeers = 24;
  std::vector<std::future<int>> posts;
  for (int i = 0; i < kPeers; ++i) {
    // Each POST reads the file, adds its peer and writes the whole file back. If two overlapped,
    // the later write would drop the other's peer and the count at the end would fall below 24.
    // `i` is captured by value because the loop goes on while the thread runs.
    posts.push_back(std::async(std::launch::async, [&d, i] {
      return d.post("/api/tag/chat-prefs", R"({"chats":{"peer_)" + std::to_string(i) + R"(":{"muted":true}}})").status;
    }));
  }
  // get() waits for its thread, so the file is read only after the last POST has been answered.
  for (auto& p : posts) EXPECT_EQ(p.get(), 200);
  auto stored = read_prefs_file(read_raw(file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->chats.size(), static_cast<std::size_t>(kPeers));
}

}  // namespace
}  // namespace nilvo::webd
