/*
 * Profile files are sealed on write once a key is held, and opened again on read. Each record is
 * bound to its file by a key derived from the profile key and the path inside the profile. The
 * .sealed marker records that sealing has begun: from then on, a missing key means reads and
 * writes are refused as locked, where before it meant plain files. A record that does not open is
 * also reported as locked and is never overwritten. Files outside the profile folder are neither
 * sealed nor opened.
 */
#include "core/sealed.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "secrets_fixture.hpp"

namespace nilvo::core {
namespace {

using testing::SecretsTest;
using testing::read_raw;
using testing::write_raw;
namespace fs = std::filesystem;

// Counts the direct entries of a folder, so that a temporary file left by a write shows up as one
// too many.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST_F(SecretsTest, SealedRoundTripAndRecordLayout) {
  // Four different bytes make the byte order visible: the record stores them as 04 03 02 01, and
  // the marker prints the same number in decimal, 16909060.
  unlock("alice", 0x01020304);
  const fs::path file = profile() / "gui_settings.json";
  ASSERT_TRUE(write_profile_file(file, "{\"a\":1}"));
  const auto raw = read_raw(file);
  // 7 bytes of text plus 48 of overhead: "NVP1" (4), the generation (4), the nonce (24) and the
  // authentication tag (16).
  ASSERT_EQ(raw.size(), 7u + 48u);
  EXPECT_EQ(raw.substr(0, 8), std::string("NVP1\x04\x03\x02\x01", 8));
  EXPECT_EQ(read_sealed_file(file).value().value(), "{\"a\":1}");
  // A fresh nonce for every write.
  ASSERT_TRUE(write_profile_file(file, "{\"a\":1}"));
  EXPECT_NE(read_raw(file).substr(8, 24), raw.substr(8, 24));
  // The marker is written by the first sealed write, with an empty signal.
  EXPECT_EQ(read_raw(profile() / ".sealed"), R"({"gen":16909060,"signal":"","v":1})");
  // Empty plaintext: a 48-byte record; only the two files and the marker remain.
  ASSERT_TRUE(write_profile_file(profile() / "chat_prefs.json", ""));
  EXPECT_EQ(read_raw(profile() / "chat_prefs.json").size(), 48u);
  EXPECT_EQ(read_sealed_file(profile() / "chat_prefs.json").value().value(), "");
  EXPECT_EQ(entries(profile()), 3u);
  // A missing file is not an error: the outer result succeeds and the optional inside it is empty.
  EXPECT_FALSE(read_sealed_file(profile() / "missing.json").value().has_value());
}

TEST_F(SecretsTest, UnopenableRecordsReadAsLocked) {
  unlock("alice", 9);
  const fs::path file = profile() / "tag_pins.json";
  ASSERT_TRUE(write_profile_file(file, "pins"));
  const auto good = read_raw(file);
  // The record of "pins" is 52 bytes. Byte 4 is the first of the generation, byte 33 lies in the
  // ciphertext at 32 to 35, and the last byte belongs to the tag. 47 bytes is one short of the
  // smallest record.
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"47 bytes", "NVP1" + std::string(43, '\0')},
      {"torn", good.substr(0, good.size() - 1)},
      {"generation changed", [&] { auto b = good; b[4] ^= 1; return b; }()},
      {"ciphertext flipped", [&] { auto b = good; b[33] ^= 1; return b; }()},
      {"tag flipped", [&] { auto b = good; b.back() ^= 1; return b; }()},
  };
  for (const auto& c : cases) {
    write_raw(file, c.bytes);
    auto r = read_sealed_file(file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ProfileError::locked()) << c.name;
    // ... and is never replaced, not even with the key held.
    EXPECT_EQ(write_profile_file(file, "new").error(), ProfileError::locked()) << c.name;
    EXPECT_EQ(read_raw(file), c.bytes) << c.name;
  }
  // A record copied to another file's path does not open there.
  write_raw(profile() / "chat_prefs.json", good);
  EXPECT_EQ(read_sealed_file(profile() / "chat_prefs.json").error(), ProfileError::locked());
  // A wrong profile key does not open it either.
  write_raw(file, good);
  // The generation is still 9, so the refusal comes from the key bytes and not from a generation
  // that differs.
  derive_profile_key(AccountKey(testing::key_of(8), 9, "alice"));
  EXPECT_EQ(read_sealed_file(file).error(), ProfileError::locked());
  EXPECT_EQ(write_profile_file(file, "x").error(), ProfileError::locked());
  EXPECT_EQ(read_raw(file), good);
}

TEST_F(SecretsTest, FileKeysFollowThePathCaseInsensitively) {
  unlock("alice");
  const auto key = held_profile_key()->key;
  // The path is put in lower case before it enters the derivation, so both spellings open the same
  // record.
  const auto a = derive_file_key(key, profile() / "S3_Multipart" / "Job1.JSON");
  const auto b = derive_file_key(key, profile() / "s3_multipart" / "job1.json");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*derive_file_key(key, profile() / "tag_pins.json"),
            *derive_file_key(key, profile() / "chat_prefs.json"));
  // A path outside the profile has no relative path to derive from, hence no key.
  EXPECT_FALSE(derive_file_key(key, root() / "gui_settings.json").has_value());
  // HKDF-SHA256 with no salt and info "file:" + the relative path.
  const auto expect = hkdf_sha256({}, ByteView(key), as_bytes("file:s3_multipart/job1.json"), 32).value();
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), a->begin()));
}

TEST_F(SecretsTest, PlainFilesBeforeAndAfterSealing) {
  // Activating without unlock() leaves the account with no key.
  set_active_account("alice");
  const fs::path file = profile() / "gui_settings.json";
  // Never sealed, no key: plain in and out.
  ASSERT_TRUE(write_profile_file(file, "plain"));
  EXPECT_EQ(read_raw(file), "plain");
  EXPECT_FALSE(profile_sealed());
  EXPECT_EQ(read_sealed_file(file).value().value(), "plain");
  // With the key: plain files are still read, new writes are sealed.
  unlock("alice", 4);
  EXPECT_EQ(read_sealed_file(file).value().value(), "plain");
  ASSERT_TRUE(write_profile_file(file, "now sealed"));
  EXPECT_TRUE(looks_sealed(read_raw(file)));
  EXPECT_TRUE(profile_sealed());
  // Written raw to leave a plain file in a profile that already has its marker.
  write_raw(profile() / "s3_profiles.json", "old plain");
  // Sealed and locked: reads and writes refused, nothing changes.
  set_active_account("bob");
  set_active_account("alice");
  EXPECT_EQ(read_sealed_file(file).error(), ProfileError::locked());
  // Once locked, even a plain file is refused.
  EXPECT_EQ(read_sealed_file(profile() / "s3_profiles.json").error(), ProfileError::locked());
  EXPECT_EQ(write_profile_file(profile() / "new.json", "x").error(), ProfileError::locked());
  EXPECT_FALSE(fs::exists(profile() / "new.json"));
  // The three are gui_settings.json, s3_profiles.json and the marker.
  EXPECT_EQ(entries(profile()), 3u);  // no temporary file left
}

TEST_F(SecretsTest, FilesOutsideTheProfilePassThrough) {
  unlock("alice");
  const fs::path outside = root() / "webd-token";
  write_raw(outside, "NVP1 raw bytes");
  // The leading "NVP1" does not matter here: outside the profile the bytes come back as they are,
  // even with a key held.
  EXPECT_EQ(read_sealed_file(outside).value().value(), "NVP1 raw bytes");
  ASSERT_TRUE(write_profile_file(root() / "other.json", "plain"));
  EXPECT_EQ(read_raw(root() / "other.json"), "plain");
  // A sealed record outside the profile cannot be opened, so it is not replaced.
  ASSERT_TRUE(write_profile_file(profile() / "x.json", "secret"));
  write_raw(outside, read_raw(profile() / "x.json"));
  EXPECT_TRUE(looks_sealed(read_sealed_file(outside).value().value()));
  EXPECT_EQ(write_profile_file(outside, "plain").error(), ProfileError::locked());
}

TEST_F(SecretsTest, SealMarker) {
  // With no active account the marker's path falls back to the root itself.
  EXPECT_EQ(seal_marker_path().value(), root() / ".sealed");
  set_active_account("alice");
  EXPECT_FALSE(read_seal_marker().has_value());
  // The signal is stored with its spaces and trimmed on reading, so the rewrite below that keeps
  // it stores the trimmed form.
  ASSERT_TRUE(write_seal_marker(7, std::string_view(" wss://hub ")));
  EXPECT_EQ(read_raw(profile() / ".sealed"), R"({"gen":7,"signal":" wss://hub ","v":1})");
  EXPECT_EQ(read_seal_marker().value(), "wss://hub");
  ASSERT_TRUE(write_seal_marker(8, std::nullopt));  // keeps the recorded signal
  EXPECT_EQ(read_raw(profile() / ".sealed"), R"({"gen":8,"signal":"wss://hub","v":1})");
  struct Case {
    std::string text;
    std::optional<std::string> signal;
  } cases[] = {
      {R"({"signal":"   "})", std::nullopt},
      {R"({"signal":5})", std::nullopt},
      {R"({"gen":1})", std::nullopt},
      {R"(["x"])", std::nullopt},
      {"{\"signal\":\"a\"} \n", "a"},
      {R"({"signal":"a"}x)", std::nullopt},
  };
  // Only a non-blank string in a well-formed object counts as a signal. White space after the
  // object is allowed, other text is not.
  for (const auto& c : cases) {
    write_raw(profile() / ".sealed", c.text);
    EXPECT_EQ(read_seal_marker(), c.signal) << c.text;
  }
}

// Runs in a second process (see CrossProcess below).
TEST_F(SecretsTest, DISABLED_ChildOpensAndSeals) {
  // Run directly, without a parent, there would be no file to open.
  if (std::getenv("NILVO_TEST_CHILD_ROOT") == nullptr) GTEST_SKIP();
  // Account, generation and fill must equal the parent's. With the device salt in the shared root
  // they give the same profile key.
  unlock("alice", 2, 0x42);
  EXPECT_EQ(read_sealed_file(profile() / "gui_settings.json").value().value(), "from parent");
  ASSERT_TRUE(write_profile_file(profile() / "chat_prefs.json", "from child"));
}

TEST_F(SecretsTest, CrossProcessSealedFiles) {
  unlock("alice", 2, 0x42);
  ASSERT_TRUE(write_profile_file(profile() / "gui_settings.json", "from parent"));
  // The parent seals its file first, because the child opens it; run_child() waits, so the child's
  // file is there to read afterwards.
  ASSERT_EQ(testing::run_child("SecretsTest.DISABLED_ChildOpensAndSeals", {child_root_env()}), 0);
  EXPECT_EQ(read_sealed_file(profile() / "chat_prefs.json").value().value(), "from child");
  EXPECT_TRUE(looks_sealed(read_raw(profile() / "chat_prefs.json")));
}

}  // namespace
}  // namespace nilvo::core
