// The account key kept in the kernel's user keyring: found again only for the profile and the
// key service it was kept for, gone once dropped, and gone by itself when its lifetime ends.
#include "core/account_key_memory.hpp"

#include "platform/user_keyring.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

namespace nilvo::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KeptAccountKey : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nilvo-kept-key-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    use_root("a");
  }
  void TearDown() override {
    for (const char* r : {"a", "b"}) {
      use_root(r);
      drop_account_key("user-1");
    }
    ::unsetenv("NILVO_CONFIG_ROOT");
    fs::remove_all(root_);
  }
  void use_root(const char* name) { ::setenv("NILVO_CONFIG_ROOT", (root_ / name).c_str(), 1); }
  fs::path root_;
};

TEST_F(KeptAccountKey, FoundOnlyForItsProfileAndServiceUntilDropped) {
  KeyBytes bytes{};
  bytes.fill(0x5A);
  keep_account_key(AccountKey(bytes, 7, "user-1"), "http://127.0.0.1:1/tag");

  auto back = kept_account_key("user-1", "http://127.0.0.1:1/tag");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, bytes);
  EXPECT_EQ(back->gen, 7u);
  EXPECT_EQ(back->account, "user-1");
  EXPECT_FALSE(kept_account_key("user-1", "http://127.0.0.1:2/tag")) << "another key service";
  EXPECT_FALSE(kept_account_key("user-2", "http://127.0.0.1:1/tag")) << "another account";
  use_root("b");
  EXPECT_FALSE(kept_account_key("user-1", "http://127.0.0.1:1/tag")) << "another profile of the same user";
  use_root("a");

  drop_account_key("user-1");
  EXPECT_FALSE(kept_account_key("user-1", "http://127.0.0.1:1/tag"));
}

TEST(UserKeyring, AKeyGoesWhenItsLifetimeEnds) {
  const std::string name = "nilvo:test-lifetime:" + std::to_string(::getpid());
  const std::uint8_t payload[] = {1, 2, 3};
  ASSERT_TRUE(platform::keyring_put(name, payload, 1s));
  EXPECT_EQ(platform::keyring_get(name), std::string("\x01\x02\x03"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(platform::keyring_get(name));
}

}  // namespace
}  // namespace nilvo::core
