/*
 * Derives the profile key from an account key and the 32-byte device_salt file in the
 * configuration root, then looks at the process-wide held key. A derived key is kept only if its
 * account is the active one, so a test activates the account first. derive_profile_key() gives
 * these tests no result to check: a refusal shows as event text and an empty held_profile_key().
 */
#include "core/profile_key.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "runtime/events.hpp"
#include "secrets_fixture.hpp"

namespace nilvo::core {
namespace {

using testing::SecretsTest;
using testing::key_of;
namespace fs = std::filesystem;

TEST_F(SecretsTest, FirstInstallCreatesTheSaltAndDerivesWithHkdf) {
  EXPECT_FALSE(fs::exists(root() / "device_salt"));
  unlock("alice", 5, 0x11);
  const auto salt = testing::read_raw(root() / "device_salt");
  ASSERT_EQ(salt.size(), 32u);
  const auto held = held_profile_key().value();
  EXPECT_EQ(held.gen, 5u);
  const auto ak = key_of(0x11);
  // The device salt is the HKDF salt and the account key is the input, so one account key gives
  // different profile keys under different salts.
  const auto expected = hkdf_sha256(as_bytes(salt), ByteView(ak), as_bytes("nilvo-profile-k1"), 32).value();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), held.key.begin()));

  // Generation 6 of the same key: same bytes, new generation; the salt is not rewritten.
  derive_profile_key(AccountKey(ak, 6, "alice"));
  EXPECT_EQ(held_profile_key()->gen, 6u);
  EXPECT_EQ(held_profile_key()->key, held.key);
  EXPECT_EQ(testing::read_raw(root() / "device_salt"), salt);
  // Another account key gives another profile key.
  derive_profile_key(AccountKey(key_of(0x12), 6, "alice"));
  EXPECT_NE(held_profile_key()->key, held.key);
}

TEST_F(SecretsTest, KeyForAnInactiveAccountIsDiscarded) {
  unlock("alice");
  runtime::EventRecorder recorder;
  derive_profile_key(AccountKey(key_of(1), 1, "bob"));
  EXPECT_EQ(recorder.text(),
            "nilvo: profile key for a no-longer-active account \xE2\x80\x94 discarded\n");
  EXPECT_FALSE(held_profile_key().has_value());

  // With nobody signed in no account matches, so even alice's own key is dropped.
  set_active_account(std::nullopt);
  recorder.clear();
  derive_profile_key(AccountKey(key_of(1), 1, "alice"));
  EXPECT_FALSE(recorder.text().empty());
  EXPECT_FALSE(held_profile_key().has_value());
}

TEST_F(SecretsTest, BadDeviceSaltLeavesTheProfileLocked) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string line;
  } cases[] = {
      {"short", [](const fs::path& p) { testing::write_raw(p, std::string(31, 'x')); },
       "nilvo: device_salt is corrupt (31 bytes)\n"},
      {"long", [](const fs::path& p) { testing::write_raw(p, std::string(33, 'x')); },
       "nilvo: device_salt is corrupt (33 bytes)\n"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); },
       "nilvo: device_salt unreadable ("},
  };
  for (const auto& c : cases) {
    const fs::path salt = root() / "device_salt";
    // remove_all also accepts a path that does not exist yet, as in the first round.
    fs::remove_all(salt);
    c.prepare(salt);
    const auto before = fs::is_regular_file(salt) ? testing::read_raw(salt) : "";
    // Without an active account the key would be discarded as in the test above, and the salt's
    // state would not be what is tested.
    set_active_account("alice");
    runtime::EventRecorder recorder;
    derive_profile_key(AccountKey(key_of(1), 1, "alice"));
    const auto err = recorder.text();
    // Only the start is compared, because the folder case goes on with a reason in the brackets.
    EXPECT_TRUE(err.starts_with(c.line)) << c.name << ": " << err;
    EXPECT_FALSE(held_profile_key().has_value()) << c.name;
    // A bad salt stays as found. Writing a new one would change the derived key, and records
    // sealed under the old key would no longer open.
    if (fs::is_regular_file(salt)) {
      EXPECT_EQ(testing::read_raw(salt), before) << c.name;
    }
  }
}

TEST_F(SecretsTest, ProfileMetaIsPlainAndNeedsAnAccount) {
  write_profile_meta("wss://hub.example");
  EXPECT_FALSE(fs::exists(root() / "profile.meta.json"));
  unlock("alice");
  // The quotes must come out escaped, and the text stays readable JSON although a key is held.
  write_profile_meta("wss://hub.example/\"x\"");
  EXPECT_EQ(testing::read_raw(profile() / "profile.meta.json"),
            R"({"signal":"wss://hub.example/\"x\"","v":1})");
}

TEST(ProfileError, Display) {
  EXPECT_EQ(ProfileError::locked().display(),
            "profile is locked \xE2\x80\x94 sign in (or reconnect) to unlock");
  EXPECT_EQ(ProfileError::other("read x: boom").display(), "read x: boom");
}

}  // namespace
}  // namespace nilvo::core
