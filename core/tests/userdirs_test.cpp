#include "core/userdirs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/events.hpp"
#include "secrets_fixture.hpp"

namespace nilvo::core {
namespace {

using testing::SecretsTest;
namespace fs = std::filesystem;

TEST(SanitizeAccountId, KeepsSafeIdsAndDigestsTheRest) {
  EXPECT_EQ(sanitize_account_id("alice.example_1"), "alice.example_1");
  EXPECT_EQ(sanitize_account_id(std::string(64, 'a')), std::string(64, 'a'));
  // Digest form: the first 16 bytes of SHA-256 in lower-case hex.
  EXPECT_EQ(sanitize_account_id(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(sanitize_account_id("abc def"), sanitize_account_id("abc def"));
  for (const std::string& id : {std::string(".hidden"), std::string(65, 'a'), std::string("a b"),
                               std::string("caf\xC3\xA9"), std::string("a/b"), std::string("..")}) {
    const auto name = sanitize_account_id(id);
    EXPECT_EQ(name.size(), 32u) << id;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(TrimUnicodeSpace, TrimsBothEnds) {
  EXPECT_EQ(trim_unicode_space("  a b \t\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80x\xC2\xA0"), "x");  // U+3000, U+00A0
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x94x"), "\xE2\x80\x94x");  // an em dash is no space
  EXPECT_EQ(trim_unicode_space(" \xC2\xA0 "), "");
}

TEST_F(SecretsTest, ConfigRootFromEnvironmentAndKnownFolder) {
  EXPECT_EQ(config_root().value(), root());
  const fs::path nested = root() / "a" / "b";
  ::setenv("NILVO_CONFIG_ROOT", nested.c_str(), 1);
  EXPECT_EQ(config_root().value(), nested);
  EXPECT_TRUE(fs::is_directory(nested));

  // Empty counts as unset: the XDG config folder + "nilvo".
  ::setenv("NILVO_CONFIG_ROOT", "", 1);
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", root().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(config_root().value(), root() / ".config" / "nilvo");
  ::setenv("XDG_CONFIG_HOME", (root() / "xdg").c_str(), 1);
  EXPECT_EQ(config_root().value(), root() / "xdg" / "nilvo");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(config_root().error(), "cannot locate a config directory for this platform");
  EXPECT_EQ(profile_dir().error(), "cannot locate a config directory for this platform");
  ::setenv("HOME", saved_home.c_str(), 1);

  // A root that cannot be created.
  testing::write_raw(root() / "file", "x");
  ::setenv("NILVO_CONFIG_ROOT", (root() / "file" / "sub").c_str(), 1);
  EXPECT_TRUE(config_root().error().starts_with("create config dir: "));
}

// The root is private whichever program makes it: created 0700 (the folders above it as usual),
// and an own root an earlier run left wider is narrowed again.
TEST_F(SecretsTest, ConfigRootIsPrivate) {
  auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const fs::path above = root() / "above";
  const fs::path fresh = above / "nilvo";
  ::setenv("NILVO_CONFIG_ROOT", fresh.c_str(), 1);
  const mode_t old_mask = ::umask(022);
  ASSERT_EQ(config_root().value(), fresh);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(fresh), fs::perms::owner_all);
  EXPECT_EQ(mode_of(above), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(config_root());
  EXPECT_EQ(mode_of(fresh), fs::perms::owner_all);
  EXPECT_TRUE(profile_dir().has_value());
  EXPECT_EQ(mode_of(fresh), fs::perms::owner_all);
}

// The user's temporary folder: a folder of its own inside the runtime folder when that is
// absolute, else <root>/tmp; made private, never a symbolic link; the runtime folder keeps its
// mode, however open (a shared 1777 /tmp, a 2775 group folder).
TEST_F(SecretsTest, UserTempDirIsPrivateAndNeverALink) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  auto mode_of = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; };
  const std::string own = "nilvo-" + std::to_string(::geteuid());

  const fs::path run = root() / "run";
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  EXPECT_EQ(user_temp_dir().value(), run / own);
  EXPECT_EQ(mode_of(run / own), fs::perms::owner_all);
  fs::permissions(run / own, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(user_temp_dir().value(), run / own);
  EXPECT_EQ(mode_of(run / own), fs::perms::owner_all);  // tightened again

  for (const auto mode : {fs::perms::all | fs::perms::sticky_bit,
                          fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                              fs::perms::others_exec | fs::perms::set_gid}) {
    const fs::path shared = root() / ("shared-" + std::to_string(static_cast<unsigned>(mode)));
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), static_cast<mode_t>(mode)), 0);
    ::setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
    EXPECT_EQ(user_temp_dir().value(), shared / own);
    EXPECT_EQ(mode_of(shared), mode) << "the runtime folder is left as it is";
    EXPECT_EQ(mode_of(shared / own), fs::perms::owner_all);
  }

  for (const char* fallback : {"relative/run", ""}) {
    ::setenv("XDG_RUNTIME_DIR", fallback, 1);
    EXPECT_EQ(user_temp_dir().value(), root() / "tmp") << fallback;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(user_temp_dir().value(), root() / "tmp");
  EXPECT_EQ(mode_of(root() / "tmp"), fs::perms::owner_all);

  // A link or a file where the own folder would be is not used: the root's folder is.
  const fs::path planted = root() / "planted";
  fs::create_directories(planted / "elsewhere");
  fs::create_directory_symlink(planted / "elsewhere", planted / own);
  ::setenv("XDG_RUNTIME_DIR", planted.c_str(), 1);
  EXPECT_EQ(user_temp_dir().value(), root() / "tmp");
  EXPECT_TRUE(fs::is_symlink(planted / own));
  fs::remove(planted / own);
  testing::write_raw(planted / own, "x");
  EXPECT_EQ(user_temp_dir().value(), root() / "tmp");

  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST_F(SecretsTest, ProfileDirFollowsTheActiveAccount) {
  EXPECT_EQ(profile_dir().value(), root());
  EXPECT_FALSE(fs::exists(root() / "users"));
  set_active_account(" \talice\n");
  EXPECT_EQ(active_account().value(), "alice");
  EXPECT_EQ(profile_dir().value(), root() / "users" / "alice");
  EXPECT_TRUE(fs::is_directory(root() / "users" / "alice"));
  set_active_account("   ");
  EXPECT_FALSE(active_account().has_value());

  testing::write_raw(root() / "users" / "bob", "not a folder");
  set_active_account("bob");
  EXPECT_TRUE(profile_dir().error().starts_with("create user state dir: "));
}

TEST_F(SecretsTest, ChangingTheAccountDropsTheKey) {
  unlock("alice", 3);
  set_active_account("alice");  // the same id keeps the key
  ASSERT_TRUE(held_profile_key().has_value());
  EXPECT_EQ(held_profile_key()->gen, 3u);
  set_active_account(" alice ");
  EXPECT_TRUE(held_profile_key().has_value());
  set_active_account("bob");
  EXPECT_FALSE(held_profile_key().has_value());
  set_active_account("alice");  // back again: the key was cleared, not merely hidden
  EXPECT_FALSE(held_profile_key().has_value());
  unlock("alice");
  set_active_account(std::nullopt);
  EXPECT_FALSE(held_profile_key().has_value());
}

TEST_F(SecretsTest, InProfileDirComparesComponents) {
  EXPECT_FALSE(in_profile_dir(root() / "users" / "alice" / "x"));
  EXPECT_FALSE(in_profile_dir(root() / "gui_settings.json"));
  set_active_account("alice");
  const fs::path dir = profile();
  struct Case {
    fs::path path;
    bool inside;
  } cases[] = {
      {dir, true},
      {dir / "gui_settings.json", true},
      {dir / "s3_multipart" / "job.json", true},
      {root() / "users" / "alice2" / "x", false},
      {root() / "users" / "alic", false},
      {root() / "gui_settings.json", false},
      {"relative/alice", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_profile_dir(c.path), c.inside) << c.path;
}

TEST_F(SecretsTest, MoveIfAbsentNeverOverwrites) {
  testing::write_raw(root() / "a", "A");
  testing::write_raw(root() / "b", "B");
  move_if_absent(root() / "a", root() / "b");
  EXPECT_EQ(testing::read_raw(root() / "b"), "B");
  EXPECT_TRUE(fs::exists(root() / "a"));
  move_if_absent(root() / "a", root() / "c");
  EXPECT_EQ(testing::read_raw(root() / "c"), "A");
  EXPECT_FALSE(fs::exists(root() / "a"));
  move_if_absent(root() / "missing", root() / "d");  // nothing happens
  EXPECT_FALSE(fs::exists(root() / "d"));

  runtime::EventRecorder recorder;
  move_if_absent(root() / "c", root() / "c" / "inside");  // rename into itself fails
  const auto err = recorder.text();
  EXPECT_TRUE(err.starts_with("nilvo: adopt: move " + (root() / "c").string() + ": ")) << err;
}

}  // namespace
}  // namespace nilvo::core
