// Runs for real only under tests/run_secret_service.sh (private D-Bus session and keyring).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/keychain.hpp"

namespace nilvo::platform {
namespace {

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("NILVO_SECRET_SERVICE_TEST") == nullptr) {
      GTEST_SKIP() << "needs a private Secret Service: run through tests/run_secret_service.sh";
    }
  }
  SecretServiceKeychain kc;
};

TEST_F(SecretService, StoresReadsReplacesAndDeletes) {
  auto missing = kc.read("nilvo.test", "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing()) << missing.error().text;
  auto del_missing = kc.remove("nilvo.test", "absent");
  ASSERT_FALSE(del_missing);
  EXPECT_TRUE(del_missing.error().missing()) << del_missing.error().text;

  ASSERT_TRUE(kc.write("nilvo.test", "seed", "one")) << "write";
  ASSERT_TRUE(kc.write("nilvo.test", "seed", "two \xE2\x80\x94 replaced"));
  ASSERT_TRUE(kc.write("nilvo.other", "seed", "other"));
  EXPECT_EQ(kc.read("nilvo.test", "seed").value(), "two \xE2\x80\x94 replaced");
  EXPECT_EQ(kc.read("nilvo.other", "seed").value(), "other");
  ASSERT_TRUE(kc.remove("nilvo.test", "seed"));
  EXPECT_TRUE(kc.read("nilvo.test", "seed").error().missing());
  EXPECT_EQ(kc.read("nilvo.other", "seed").value(), "other");
}

TEST_F(SecretService, IsTheDefaultWithoutKeychainDir) {
  ::unsetenv("NILVO_KEYCHAIN_DIR");
  auto entry = KeychainEntry::open("nilvo.test", "default-backend");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->set_secret("v"));
  EXPECT_EQ(kc.read("nilvo.test", "default-backend").value(), "v");
  ASSERT_TRUE(entry->delete_credential());
}

}  // namespace
}  // namespace nilvo::platform
