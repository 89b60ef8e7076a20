/*
 * Resetting deletes a fixed list of items from the active account's folder, in list order, and
 * returns the names it removed. It runs only on a locked profile, which takes three things at
 * once: an active account, the .sealed marker and no held key. The tests break each condition in
 * turn, then cover the order, a deletion that fails halfway, and links that lead out of the
 * folder.
 */
#include "core/profile_reset.hpp"

#include <gtest/gtest.h>

#include "secrets_fixture.hpp"

namespace nilvo::core {
namespace {

using testing::SecretsTest;
using testing::write_raw;
namespace fs = std::filesystem;

using Names = std::vector<std::string>;

class ProfileReset : public SecretsTest {
 protected:
  // The active account's folder with the seal marker and no key held.
  fs::path lock(const std::string& account = "alice") {
    // The fixture's SetUp leaves no key behind, so activating the account and planting the marker
    // is enough to lock the profile.
    set_active_account(account);
    write_raw(profile() / ".sealed", R"({"gen":1,"v":1})");
    return profile();
  }
};

TEST_F(ProfileReset, RefusesUnlessTheProfileIsLocked) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"signed out", [] { set_active_account(std::nullopt); }},
      {"key held", [this] { unlock("alice"); }},
      {"never sealed", [this] { fs::remove(profile() / ".sealed"); }},
  };
  for (const auto& c : cases) {
    // Every round starts locked, and arrange() then takes away one of the conditions.
    auto dir = lock();
    write_raw(dir / "gui_settings.json", "{}");
    c.arrange();
    EXPECT_FALSE(profile_locked()) << c.what;
    auto r = reset_local_profile();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ProfileResetError::Kind::NotLocked) << c.what;
    EXPECT_EQ(r.error().text, kProfileNotLockedText) << c.what;
    EXPECT_TRUE(fs::exists(dir / "gui_settings.json")) << c.what << ": nothing is deleted";
    // Signing out and deriving from an empty account key keeps the key of the "key held" case from
    // reaching the next round, whose lock() counts on there being none.
    set_active_account(std::nullopt);
    derive_profile_key(AccountKey{});
  }
}

TEST_F(ProfileReset, DeletesTheListedItemsInListOrder) {
  auto dir = lock();
  write_raw(dir / "secrets.json.enc", "NVP1...");
  ASSERT_TRUE(profile_locked());
  auto r = reset_local_profile();
  ASSERT_TRUE(r) << r.error().text;
  // Listed items that are not on disk are passed over and not reported.
  EXPECT_EQ(*r, (Names{"secrets.json.enc", ".sealed"})) << "the list's order, not the disk's";

  dir = lock("bob");
  // These are created in an order unlike the list's, so the result cannot match by following
  // creation order.
  for (auto name : {"profile.meta.json", "cloud_uploads.json", "chat_prefs.json", "tag_pins.json", "s3_profiles.json",
                    "gui_settings.json", "secrets.json.enc"}) {
    write_raw(dir / name, "x");
  }
  write_raw(dir / "s3_multipart" / "a" / "journal.json", "j");
  write_raw(dir / "diagnostics" / "run.log", "d");
  // The first and third kinds show the rule: names ending in .nvtmp or .tmp go, while "tmp" lacks
  // the ending and folder.tmp below is a folder, so both stay.
  for (auto name : {"secrets.lock", "gui_settings.json.nvtmp", "x.tmp", "tmp", "keep.json"}) write_raw(dir / name, "t");
  fs::create_directories(dir / "folder.tmp");
  r = reset_local_profile();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (Names{"gui_settings.json", "s3_profiles.json", "tag_pins.json", "chat_prefs.json", "cloud_uploads.json",
                       "secrets.json.enc", ".sealed", "profile.meta.json", "s3_multipart", "diagnostics"}));
  Names left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Names{"folder.tmp", "keep.json", "secrets.lock", "tmp"})) << "leftover temporary files go, unlisted";
  EXPECT_FALSE(profile_locked()) << "without the marker the profile no longer counts as sealed";
}

TEST_F(ProfileReset, StopsAtTheFirstItemThatCannotBeDeleted) {
  auto dir = lock();
  for (auto name : {"gui_settings.json", "s3_profiles.json", "chat_prefs.json"}) write_raw(dir / name, "x");
  // write_raw creates the parent, which makes tag_pins.json a folder with something in it. It is
  // third in the list, after gui_settings.json and s3_profiles.json and before chat_prefs.json.
  write_raw(dir / "tag_pins.json" / "inside", "a folder where a file belongs cannot be removed as one");
  auto r = reset_local_profile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProfileResetError::Kind::Failed);
  EXPECT_TRUE(r.error().text.starts_with("remove " + (dir / "tag_pins.json").string() + ": ")) << r.error().text;
  EXPECT_GT(r.error().text.size(), ("remove " + (dir / "tag_pins.json").string() + ": ").size());
  EXPECT_FALSE(fs::exists(dir / "gui_settings.json"));
  EXPECT_FALSE(fs::exists(dir / "s3_profiles.json"));
  EXPECT_TRUE(fs::exists(dir / "chat_prefs.json")) << "nothing after it is deleted";
  // The marker comes later in the list than the settings, so a reset that stops here leaves the
  // profile locked and can be run again.
  EXPECT_TRUE(fs::exists(dir / ".sealed"));
}

TEST_F(ProfileReset, LinksAreRemovedNotFollowed) {
  auto dir = lock();
  auto outside = root() / "outside";
  write_raw(outside / "precious", "p");
  // Following this link while deleting the diagnostics tree would take "precious" with it.
  fs::create_directory_symlink(outside, dir / "diagnostics");
  fs::create_symlink(outside / "precious", dir / "tag_pins.json");
  auto r = reset_local_profile();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (Names{"tag_pins.json", ".sealed", "diagnostics"}));
  EXPECT_TRUE(fs::exists(outside / "precious"));
}

}  // namespace
}  // namespace nilvo::core
