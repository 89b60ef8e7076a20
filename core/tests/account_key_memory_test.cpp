// The account key kept in the kernel's keyring: found again only for the profile and the key
// service it was kept for, gone once dropped, and gone by itself when its lifetime ends. Where
// the keyring refuses it, a file in memory keeps it for the same hour; and a test program's own
// keys stay in its own session keyring, out of the user's.
#include "core/account_key_memory.hpp"

#include "core/atomic_file.hpp"
#include "platform/user_keyring.hpp"
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace nilvo::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kService = "http://127.0.0.1:1/tag";

class KeptAccountKey : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nilvo-kept-key-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    use_root("a");
    // The memory folder of this test: a private folder on /dev/shm standing for the runtime folder.
    auto run = make_private_temp_dir("/dev/shm", "nilvo-kept-key-");
    ASSERT_TRUE(run) << run.error().text;
    run_ = *run;
    ::setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
  }
  void TearDown() override {
    refuse_keys(false);
    for (const char* r : {"a", "b"}) {
      use_root(r);
      drop_account_key("user-1");
    }
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root_);
    std::error_code ec;
    fs::remove_all(run_, ec);
  }
  void use_root(const char* name) { ::setenv("NILVO_CONFIG_ROOT", (root_ / name).c_str(), 1); }
  // This test program's own session keyring (tests/testkit/keyring) takes no new keys while
  // `refuse`: the kernel refuses them as it refuses them to a user whose quota is full.
  static void refuse_keys(bool refuse) {
    constexpr std::uint32_t kAll = 0x3f3f0000, kWrite = 0x04000000 | 0x00040000;
    ASSERT_EQ(::syscall(SYS_keyctl, KEYCTL_SETPERM, KEY_SPEC_SESSION_KEYRING, refuse ? kAll & ~kWrite : kAll), 0)
        << std::strerror(errno);
  }
  static KeyBytes bytes_of(std::uint8_t fill) {
    KeyBytes b{};
    b.fill(fill);
    return b;
  }
  fs::path root_, run_;
};

TEST_F(KeptAccountKey, FoundOnlyForItsProfileAndServiceUntilDropped) {
  EXPECT_EQ(keep_account_key(AccountKey(bytes_of(0x5A), 7, "user-1"), kService), std::nullopt) << "kept in the keyring";

  auto back = kept_account_key("user-1", kService);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, bytes_of(0x5A));
  EXPECT_EQ(back->gen, 7u);
  EXPECT_EQ(back->account, "user-1");
  EXPECT_FALSE(kept_account_key("user-1", "http://127.0.0.1:2/tag")) << "another key service";
  EXPECT_FALSE(kept_account_key("user-2", kService)) << "another account";
  use_root("b");
  EXPECT_FALSE(kept_account_key("user-1", kService)) << "another profile of the same user";
  use_root("a");
  EXPECT_TRUE(fs::is_empty(run_)) << "nothing in memory files while the keyring takes the key";

  // A test program's keys are in its own session keyring, not in the user's.
  ::unsetenv("NILVO_KEYRING");
  EXPECT_FALSE(kept_account_key("user-1", kService)) << "the user's keyring holds nothing of this test";
  ::setenv("NILVO_KEYRING", "session", 1);
  EXPECT_TRUE(kept_account_key("user-1", kService));

  drop_account_key("user-1");
  EXPECT_FALSE(kept_account_key("user-1", kService));
}

// The keyring refuses the key: it is kept for the hour in a private file in memory, with one
// line saying so; found there as in the keyring, dropped with it, not read past its hour, and
// swept away by a later keep.
TEST_F(KeptAccountKey, AKeyTheKeyringRefusesIsKeptInMemoryForTheHour) {
  runtime::VirtualClock clock;
  runtime::ClockScope scope(clock);
  refuse_keys(true);
  auto note = keep_account_key(AccountKey(bytes_of(0x11), 3, "user-1"), kService);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "the kernel keyring cannot keep the account key (Permission denied), so it is kept for an hour in " +
                       (run_ / "nilvo").string() + " (memory only) instead");
  ASSERT_TRUE(fs::exists(run_ / "nilvo"));
  struct stat st {};
  ASSERT_EQ(::stat((run_ / "nilvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(run_ / "nilvo")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(files[0].filename().string().starts_with("account-key-")) << files[0];

  auto back = kept_account_key("user-1", kService);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, bytes_of(0x11));
  EXPECT_EQ(back->gen, 3u);
  EXPECT_FALSE(kept_account_key("user-1", "http://127.0.0.1:2/tag")) << "another key service";
  use_root("b");
  EXPECT_FALSE(kept_account_key("user-1", kService)) << "another profile";
  use_root("a");
  drop_account_key("user-1");
  EXPECT_FALSE(kept_account_key("user-1", kService));
  EXPECT_FALSE(fs::exists(files[0]));

  // Past its hour the file is not read, and the next keep (of another profile) sweeps it away.
  ASSERT_TRUE(keep_account_key(AccountKey(bytes_of(0x22), 1, "user-1"), kService));
  clock.advance(kAccountKeyLifetime - 1s);
  EXPECT_TRUE(kept_account_key("user-1", kService));
  clock.advance(1s);
  EXPECT_FALSE(kept_account_key("user-1", kService));
  use_root("b");
  ASSERT_TRUE(keep_account_key(AccountKey(bytes_of(0x33), 1, "user-1"), kService));
  EXPECT_EQ(std::distance(fs::directory_iterator(run_ / "nilvo"), fs::directory_iterator()), 1);
  EXPECT_EQ(kept_account_key("user-1", kService)->key, bytes_of(0x33));

  // Once the keyring takes keys again, it holds the key, and the memory copy goes.
  refuse_keys(false);
  EXPECT_EQ(keep_account_key(AccountKey(bytes_of(0x44), 1, "user-1"), kService), std::nullopt);
  EXPECT_TRUE(fs::is_empty(run_ / "nilvo"));
  EXPECT_EQ(kept_account_key("user-1", kService)->key, bytes_of(0x44));
}

// A runtime folder on a disk is passed over: the key goes to this user's folder in /dev/shm.
TEST_F(KeptAccountKey, ARuntimeFolderOnADiskIsPassedOver) {
  if (platform::on_memory_filesystem(root_)) GTEST_SKIP() << root_ << " is in memory here";
  const fs::path shm = "/dev/shm/nilvo-" + std::to_string(::geteuid());
  const bool had_shm = fs::exists(shm);
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  refuse_keys(true);
  auto note = keep_account_key(AccountKey(bytes_of(0x66), 1, "user-1"), kService);
  ASSERT_TRUE(note);
  EXPECT_NE(note->find(" in " + shm.string() + " (memory only) instead"), std::string::npos) << *note;
  EXPECT_FALSE(fs::exists(root_ / "nilvo")) << "nothing is made on a disk";
  EXPECT_EQ(kept_account_key("user-1", kService)->key, bytes_of(0x66));
  drop_account_key("user-1");
  EXPECT_FALSE(kept_account_key("user-1", kService));
  std::error_code ec;
  if (!had_shm) fs::remove(shm, ec);
}

TEST(UserKeyring, AKeyGoesWhenItsLifetimeEnds) {
  const std::string name = "nilvo:test-lifetime:" + std::to_string(::getpid());
  const std::uint8_t payload[] = {1, 2, 3};
  ASSERT_TRUE(platform::keyring_put(name, payload, 1s));
  EXPECT_EQ(platform::keyring_get(name), std::string("\x01\x02\x03"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(platform::keyring_get(name));
}

// From a session whose keyring does not link the user keyring (a login session's, as pam_keyinit
// makes it; here this test program's own), a key put in the user keyring is kept there with its
// lifetime, read back and dropped, and nothing stays in the session keyring.
TEST(UserKeyring, AKeyPutFromASessionThatDoesNotLinkTheUserKeyringIsKept) {
  const std::string name = "nilvo:test-user-keyring:" + std::to_string(::getpid());
  const std::uint8_t payload[] = {4, 5, 6};
  ::unsetenv("NILVO_KEYRING");
  auto put = platform::keyring_put(name, payload, 5s);
  EXPECT_TRUE(put) << put.error();
  EXPECT_EQ(platform::keyring_get(name), std::string("\x04\x05\x06"));
  ::setenv("NILVO_KEYRING", "session", 1);
  EXPECT_FALSE(platform::keyring_get(name)) << "moved out of the session keyring";
  ::unsetenv("NILVO_KEYRING");
  platform::keyring_drop(name);
  EXPECT_FALSE(platform::keyring_get(name));
  ::setenv("NILVO_KEYRING", "session", 1);
}

}  // namespace
}  // namespace nilvo::core
