// GET/POST /api/tag/chat-prefs over the chat preferences file (tag/chat_prefs.hpp): the
// replies' form, refusals that touch nothing, merging one chat at a time without touching the
// others, keys normalised, an unreadable file moved aside with a notice, a sealed file while the
// profile key is held and a locked profile without it, concurrent POSTs under the settings lock.
#include "webd/tags/chat_prefs_routes.hpp"

#include "core/atomic_file.hpp"
#include "core/identity.hpp"
#include "core/keychain.hpp"
#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "core/tests/secrets_fixture.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"
#include "runtime/events.hpp"
#include "tag/tests/support/chat_prefs_cases.hpp"
#include "webd/tests/support/live_daemon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <vector>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using tag::ChatPref;
using tag::ChatPrefMap;
using tag::chat_prefs_path;
using tag::encode_prefs_file;
using tag::read_prefs_file;
using core::testing::read_raw;
using core::testing::write_raw;
using tag::testing::entries_named;
using tag::testing::kMuted;
using tag::testing::pref;
using testing::LiveDaemon;


constexpr std::string_view kMutedBob =
    R"({"archived":false,"cleared_seq":0,"cleared_ts":0,"deleted":[],"muted":true,"pinned":false,"pinned_msg_body":"","pinned_msg_id":""})";

class ChatPrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::make_private_temp_dir(fs::temp_directory_path(), "webd-chat-prefs-");
    ASSERT_TRUE(made);
    tmp_ = *made;
    ::setenv("NILVO_CONFIG_ROOT", (tmp_ / "root").c_str(), 1);
    keychain_.emplace(std::make_shared<platform::MemoryKeychain>());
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
    core::set_active_account(who);
    core::KeyBytes key{};
    key.fill(9);
    core::derive_profile_key(core::AccountKey(key, 1, who));
    ASSERT_TRUE(core::held_profile_key());
  }
  fs::path file() const { return *chat_prefs_path(); }

  fs::path tmp_;
  std::optional<platform::ScopedKeychainBackend> keychain_;
};

TEST_F(ChatPrefs, FetchAndMergeOneChatAtATime) {
  LiveDaemon d;
  auto empty = d.get("/api/tag/chat-prefs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"chats":{},"ok":true})");
  EXPECT_EQ(empty.header("cache-control"), "no-store");
  EXPECT_EQ(empty.header("content-type"), "application/json");

  // Refusals touch nothing: the body's first (even without the CSRF header), then the header.
  EXPECT_EQ(d.post("/api/tag/chat-prefs", R"({"chats":)", false).status, 400);
  EXPECT_EQ(d.post("/api/tag/chat-prefs", R"({"chats":{"bob":{"muted":1}}})").status, 422);
  auto no_csrf = d.post("/api/tag/chat-prefs", R"({"chats":{"bob":{"muted":true}}})", false);
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(no_csrf.body, "missing or invalid CSRF token");
  EXPECT_FALSE(fs::exists(file()));

  // A valid tag is stored lowercase without "@"; any other key as it came.
  auto first = d.post("/api/tag/chat-prefs", R"({"chats":{"@Bob":{"muted":true},"not a tag":{"pinned":true}}})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, std::string(R"({"chats":{"bob":)") + std::string(kMutedBob) +
                            R"(,"not a tag":{"archived":false,"cleared_seq":0,"cleared_ts":0,"deleted":[],"muted":false,"pinned":true,"pinned_msg_body":"","pinned_msg_id":""}},"ok":true})");
  EXPECT_EQ(d.get("/api/tag/chat-prefs").body, first.body);

  // One chat named: its entry replaced whole, the others kept; the later of a repeated key.
  auto second = d.post("/api/tag/chat-prefs",
                       R"({"chats":{"not a tag":{"archived":true},"carol":{"pinned":true},"carol":{"cleared_seq":7}}})");
  ASSERT_EQ(second.status, 200);
  auto stored = read_prefs_file(read_raw(file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->chats.size(), 3u);
  EXPECT_EQ(stored->chats.at("bob"), kMuted);
  EXPECT_EQ(stored->chats.at("not a tag"), pref([](ChatPref& p) { p.archived = true; }));
  EXPECT_EQ(stored->chats.at("carol"), pref([](ChatPref& p) { p.cleared_seq = 7; }));

  // A file of another writer: any version, unknown members; an empty POST writes it back as ours.
  write_raw(file(), R"({"version":7,"extra":true,"chats":{"dave":{"muted":true,"colour":"red"}}})");
  auto rewritten = d.post("/api/tag/chat-prefs", "{}");
  EXPECT_EQ(rewritten.body, std::string(R"({"chats":{"dave":)") + std::string(kMutedBob) + R"(},"ok":true})");
  EXPECT_EQ(read_raw(file()), encode_prefs_file({{"dave", kMuted}}));
}

TEST_F(ChatPrefs, UnreadableFileIsMovedAsideNotLost) {
  LiveDaemon d;
  const fs::path dir = file().parent_path();
  const std::string bad = R"({"chats":{"carol":{"pinned":true}}})";  // no version
  write_raw(file(), bad);
  EXPECT_EQ(d.get("/api/tag/chat-prefs").body, R"({"chats":{},"ok":true})");
  EXPECT_EQ(read_raw(file()), bad);  // reading changes nothing

  runtime::EventRecorder events;  // what the daemon prints on standard error
  auto posted = d.post("/api/tag/chat-prefs", R"({"chats":{"bob":{"muted":true}}})");
  const std::string err = events.text();
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto reply = nlohmann::json::parse(posted.body);
  EXPECT_EQ(reply["chats"].dump(), std::string(R"({"bob":)") + std::string(kMutedBob) + "}");
  const auto aside = entries_named(dir, "chat_prefs.json.unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_raw(aside[0]), bad);
  const std::string notice = reply["notice"];
  EXPECT_NE(notice.find("missing field `version`"), std::string::npos) << notice;
  EXPECT_NE(notice.find(aside[0].filename().string()), std::string::npos) << notice;
  EXPECT_NE(err.find("[tag] chat prefs: "), std::string::npos) << err;
  EXPECT_NE(err.find("moved aside to " + aside[0].string()), std::string::npos) << err;

  // One bad member: moved too, under a name of its own within the same second.
  write_raw(file(), R"({"version":1,"chats":{"carol":{"pinned":true},"dave":{"cleared_ts":1.5}}})");
  auto again = d.post("/api/tag/chat-prefs", R"({"chats":{"bob":{"pinned":true}}})");
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(nlohmann::json::parse(again.body)["notice"].get<std::string>().find("chats.dave.cleared_ts: invalid type"),
            std::string::npos);
  EXPECT_EQ(entries_named(dir, "chat_prefs.json.unreadable-").size(), 2u);
  // A good file is not moved.
  EXPECT_EQ(d.post("/api/tag/chat-prefs", "{}").body.find("notice"), std::string::npos);
  EXPECT_EQ(entries_named(dir, "chat_prefs.json.unreadable-").size(), 2u);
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
  auto opened = core::read_sealed_file(file());
  ASSERT_TRUE(opened && *opened);
  auto stored = read_prefs_file(**opened);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->chats.size(), 2u);
  EXPECT_EQ(d.get("/api/tag/chat-prefs").body, posted.body);

  // Without the key: GET shows nothing, POST refuses with the locked text, the record stays.
  core::derive_profile_key(core::AccountKey{});
  ASSERT_FALSE(core::held_profile_key());
  EXPECT_EQ(d.get("/api/tag/chat-prefs").body, R"({"chats":{},"ok":true})");
  auto locked = d.post("/api/tag/chat-prefs", R"({"chats":{"bob":{"pinned":true}}})");
  EXPECT_EQ(locked.status, 500);
  EXPECT_EQ(locked.body, std::string(R"({"error":")") + std::string(core::kProfileLockedText) + R"(","ok":false})");
  EXPECT_EQ(read_raw(file()), sealed);
  EXPECT_TRUE(entries_named(file().parent_path(), "chat_prefs.json.unreadable-").empty());
}

TEST_F(ChatPrefs, ConcurrentPostsAllLand) {
  LiveDaemon d;
  constexpr int kPeers = 24;
  std::vector<std::future<int>> posts;
  for (int i = 0; i < kPeers; ++i) {
    posts.push_back(std::async(std::launch::async, [&d, i] {
      return d.post("/api/tag/chat-prefs", R"({"chats":{"peer_)" + std::to_string(i) + R"(":{"muted":true}}})").status;
    }));
  }
  for (auto& p : posts) EXPECT_EQ(p.get(), 200);
  auto stored = read_prefs_file(read_raw(file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->chats.size(), static_cast<std::size_t>(kPeers));
}

}  // namespace
}  // namespace nilvo::webd
