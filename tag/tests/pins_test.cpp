// The pins file: its format, the pin rules, an unreadable file kept and refused, a locked
// profile left untouched, and changes from two processes at once not lost.
#include "tag/pins.hpp"

#include "core/sealed.hpp"
#include "core/tests/secrets_fixture.hpp"
#include "core/userdirs.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nilvo::tag {
namespace {

using core::testing::read_raw;
using core::testing::SecretsTest;
using core::testing::write_raw;

// The tag is recorded as "@Robot", looked up as "robot" and "ROBOT" and forgotten as "@robot";
// every spelling must reach the same entry, so the file's key is the parsed tag and not the text
// the caller gave.
TEST_F(SecretsTest, PinsRecordLookUpAndForget) {
  ASSERT_TRUE(record_pin("@Robot", "K1"));
  auto pin = lookup_pin("robot");
  // Two layers: the outer result says whether the pins could be consulted, the inner optional
  // whether this tag has a pin. Both must hold before the pin is read.
  ASSERT_TRUE(pin && *pin);
  EXPECT_EQ((*pin)->pubkey, "K1");
  EXPECT_TRUE((*pin)->verified);
  const auto first = (*pin)->first_seen;

  // The same key again keeps first_seen; another key is a fresh pin.
  ASSERT_TRUE(record_pin("robot", "K1"));
  EXPECT_EQ(lookup_pin("robot").value()->first_seen, first);
  ASSERT_TRUE(record_pin("robot", "K2"));
  auto changed = lookup_pin("ROBOT").value().value();
  EXPECT_EQ(changed.pubkey, "K2");
  // Equal times show that the pin started over with K2; the age earned by K1 does not pass to
  // another key.
  EXPECT_EQ(changed.first_seen, changed.last_verified);

  // A key only seen stays unverified until it is confirmed; a confirmed pin is never downgraded.
  ASSERT_TRUE(record_pin("seen", "KS", false));
  EXPECT_FALSE(lookup_pin("seen").value()->verified);
  EXPECT_EQ(lookup_pin("seen").value()->last_verified, 0) << "never confirmed";
  // A repeated sighting takes the path for a known key, which must not stamp last_verified unless
  // the caller confirmed the key.
  ASSERT_TRUE(record_pin("seen", "KS", false));
  EXPECT_EQ(lookup_pin("seen").value()->last_verified, 0) << "seen again: still never confirmed";
  ASSERT_TRUE(record_pin("seen", "KS", true));
  ASSERT_TRUE(record_pin("seen", "KS", false));
  EXPECT_TRUE(lookup_pin("seen").value()->verified);

  // Invalid tags still get stable keys.
  EXPECT_EQ(parse_tag("@@Bad Tag"), "bad tag");
  EXPECT_EQ(parse_tag("@"), "");

  const auto path = pins_path();
  EXPECT_EQ(path, core::profile_dir().value() / "tag_pins.json");
  const auto before = read_raw(path);
  // Compares the value inside a successful result: false means there was no such pin. A failed
  // forget_pin carries an error and would not equal false.
  EXPECT_EQ(forget_pin("nobody"), false);
  EXPECT_EQ(read_raw(path), before) << "nothing forgotten, nothing written";
  EXPECT_EQ(forget_pin("@robot"), true);
  EXPECT_FALSE(lookup_pin("robot").value());
}

TEST_F(SecretsTest, PinsFileFormat) {
  PinFile file;
  file.version = 7;
  // Entered before alice, yet written after her below: the output follows tag order, not the order
  // of insertion.
  file.pins["bob"] = Pin{"kb", true, 1, 2};
  file.pins["alice"] = Pin{"ka", true, 3, 4};
  EXPECT_EQ(serialize_pins(file),
            "{\n  \"version\": 7,\n  \"pins\": {\n    \"alice\": {\n      \"pubkey\": \"ka\",\n      \"verified\": true,\n"
            "      \"first_seen\": 3,\n      \"last_verified\": 4\n    },\n    \"bob\": {\n      \"pubkey\": \"kb\",\n"
            "      \"verified\": true,\n      \"first_seen\": 1,\n      \"last_verified\": 2\n    }\n  }\n}");
  EXPECT_EQ(serialize_pins(PinFile{}), "{\n  \"version\": 1,\n  \"pins\": {}\n}");
  auto back = parse_pins(serialize_pins(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 7u);
  EXPECT_EQ(back->pins, file.pins);
  EXPECT_TRUE(parse_pins(R"({"version": 1})")->pins.empty()) << "pins may be absent";
  EXPECT_TRUE(parse_pins(R"({"version": 1, "pins": {}, "other": 1})"));

  // The version survives a change.
  write_raw(pins_path(), serialize_pins(file));
  // Recording rewrites the whole file, so the 7 has to be carried over from what was loaded; a
  // fresh PinFile would write 1.
  ASSERT_TRUE(record_pin("carol", "kc"));
  EXPECT_EQ(load_pins()->version, 7u);
}

TEST_F(SecretsTest, AnUnreadablePinsFileIsKeptAndRefused) {
  // In turn: no JSON at all, a missing version, a negative version, a pin without first_seen, a
  // pubkey that is a number, and text after the closing brace. One bad pin refuses the whole file.
  const std::vector<std::string> unreadable{
      "not json", R"({"pins": {}})", R"({"version": -1})",
      R"({"version": 1, "pins": {"a": {"pubkey": "k", "verified": true, "last_verified": 1}}})",
      R"({"version": 1, "pins": {"a": {"pubkey": 5, "verified": true, "first_seen": 1, "last_verified": 1}}})",
      R"({"version": 1} trailing)"};
  for (const auto& bytes : unreadable) {
    write_raw(pins_path(), bytes);
    auto recorded = record_pin("robot", "K");
    ASSERT_FALSE(recorded) << bytes;
    EXPECT_EQ(recorded.error().kind, PinsError::Kind::Unreadable);
    EXPECT_NE(recorded.error().text.find("is not readable"), std::string::npos) << recorded.error().text;
    // Tests for an error, not for the value false: a successful result holding false would count
    // as true here.
    EXPECT_FALSE(forget_pin("robot")) << bytes;
    EXPECT_FALSE(lookup_pin("robot")) << "a lookup reports the fault instead of a first use: " << bytes;
    EXPECT_EQ(read_raw(pins_path()), bytes) << "the file is kept";
  }
}

TEST_F(SecretsTest, PinsOfALockedProfileAreNeitherReadNorWritten) {
  unlock("acct-1");
  ASSERT_TRUE(record_pin("robot", "K"));
  const auto path = pins_path();
  const auto sealed = read_raw(path);
  // Without this the locked half would prove nothing, since a plaintext file could be read without
  // the key.
  ASSERT_TRUE(core::looks_sealed(sealed));
  EXPECT_EQ(lookup_pin("robot").value()->pubkey, "K");

  core::derive_profile_key(core::AccountKey{});  // the key is not held any more
  // The lookup itself succeeds and holds no pin, while recording and forgetting below fail with an
  // error.
  EXPECT_FALSE(lookup_pin("robot").value()) << "locked: no pins seen";
  auto refused = record_pin("robot", "K2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PinsError::Kind::Unavailable);
  EXPECT_FALSE(forget_pin("robot"));
  EXPECT_EQ(read_raw(path), sealed);
}

TEST_F(SecretsTest, PinsNamedBySettingAndChangedFromTwoProcesses) {
  const auto elsewhere = root() / "elsewhere" / "pins.json";
  ::setenv("NILVO_TAG_PINS_PATH", ("  " + elsewhere.string() + " ").c_str(), 1);
  EXPECT_EQ(pins_path(), elsewhere);
  // Two processes recording 40 tags each: none lost.
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    // The child inherits the environment, so both processes resolve the same pins path.
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < 40; ++i) {
        // A failed expectation in the child would not reach the parent's test result, so failure
        // travels as the exit status. Leaving through _exit also keeps the child from running the
        // fixture's teardown on files the parent still uses.
        if (!record_pin("p" + std::to_string(k) + "_" + std::to_string(i), "K")) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The tags run from p0_0 to p1_39, all distinct, so 2 x 40 gives 80. If both processes loaded
  // the same state and each wrote its own version back, the later write would drop the other's tag
  // and the count would fall short.
  EXPECT_EQ(load_pins().value().pins.size(), 80u);
  ::setenv("NILVO_TAG_PINS_PATH", "   ", 1);
  EXPECT_EQ(pins_path(), core::profile_dir().value() / "tag_pins.json") << "blank counts as unset";
  ::unsetenv("NILVO_TAG_PINS_PATH");
}

}  // namespace
}  // namespace nilvo::tag
