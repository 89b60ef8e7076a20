/*
 * Checks how storage secrets are read and removed across two places: the encrypted store of the
 * unlocked account, under names like s3:p1, and the OS keychain, under the service nilvo.s3.
 * SecretsTest supplies an in-memory keychain that counts operations and can be told to fail, and
 * FakeProfiles stands in for the profile list. The last test runs the coroutine forms of the same
 * two operations.
 */
#include "core/keychain.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "secrets_fixture.hpp"

namespace nilvo::core {
namespace {

using testing::SecretsTest;
using platform::MemoryKeychain;

// A stand-in for the storage-profile store: ids in memory.
struct FakeProfiles {
  // The callbacks from store() capture this, so the object must outlive them. saves goes up even
  // when the id wasn't in the list, and fail makes both callbacks return an error.
  std::vector<std::string> ids;
  int saves = 0;
  std::optional<std::string> fail;
  StorageProfileStore store() {
    return {[this]() -> std::expected<std::vector<std::string>, std::string> {
              if (fail) return std::unexpected(*fail);
              return ids;
            },
            [this](std::string_view id) -> std::expected<void, std::string> {
              if (fail) return std::unexpected(*fail);
              std::erase(ids, std::string(id));
              ++saves;
              return {};
            }};
  }
};

TEST_F(SecretsTest, ReadStorageSecretPrefersTheStore) {
  keychain_->put("nilvo.s3", "p1", "from keychain");
  // Without the key only the keychain is read.
  set_active_account("alice");
  EXPECT_EQ(read_storage_secret_blocking("p1").value(), "from keychain");
  EXPECT_EQ(read_storage_secret_blocking("p2").error(), "OS keychain: no matching keychain item");

  unlock("alice");
  EXPECT_EQ(read_storage_secret_blocking("p1").value(), "from keychain");  // not in the store
  ASSERT_TRUE(secrets_set("s3:p1", "from store"));
  // Taken before the read, so the equal count afterwards shows that a hit in the store never
  // reaches the keychain.
  const auto reads = keychain_->count(MemoryKeychain::Op::Read);
  EXPECT_EQ(read_storage_secret_blocking("p1").value(), "from store");
  EXPECT_EQ(keychain_->count(MemoryKeychain::Op::Read), reads);

  keychain_->set_fault(MemoryKeychain::Op::Open, "denied");
  // p9 isn't in the store, so the read falls through to the keychain and meets the fault.
  EXPECT_EQ(read_storage_secret_blocking("p9").error(), "OS keychain: denied");
  // A damaged store reports its own text.
  testing::write_raw(profile() / "secrets.json.enc", "NVP1garbage-garbage-garbage-garbage-garbage-garbage");
  // The keychain fault is still set, yet the store's text is returned: a store that can't be read
  // ends the lookup instead of falling back.
  EXPECT_EQ(read_storage_secret_blocking("p1").error(), std::string(kProfileLockedText));
}

TEST_F(SecretsTest, RemoveStorageProfileClearsBothPlaces) {
  FakeProfiles profiles{{"p1", "p2"}, 0, std::nullopt};
  unlock("alice");
  ASSERT_TRUE(secrets_set("s3:p1", "s"));
  keychain_->put("nilvo.s3", "p1", "k");
  ASSERT_TRUE(remove_storage_profile_blocking(profiles.store(), "p1"));
  EXPECT_EQ(profiles.ids, std::vector<std::string>{"p2"});
  EXPECT_FALSE(secrets_get("s3:p1").value().has_value());
  EXPECT_FALSE(keychain_->peek("nilvo.s3", "p1").has_value());
  // An id no profile has: the list is still saved, and a missing item is success.
  ASSERT_TRUE(remove_storage_profile_blocking(profiles.store(), "nope"));
  EXPECT_EQ(profiles.saves, 2);

  keychain_->set_fault(MemoryKeychain::Op::Remove, "busy");
  EXPECT_EQ(remove_storage_profile_blocking(profiles.store(), "p2").error(), "OS keychain: busy");
  // The keychain's remove fault is still active, so this also shows that an error from the profile
  // list takes precedence.
  profiles.fail = "parse s3_profiles.json: bad";
  EXPECT_EQ(remove_storage_profile_blocking(profiles.store(), "p2").error(),
            "parse s3_profiles.json: bad");
}

TEST_F(SecretsTest, StorageTasksRunOnTheBlockingPool) {
  keychain_->put("nilvo.s3", "p1", "k");
  FakeProfiles profiles{{"p1"}, 0, std::nullopt};
  boost::asio::io_context io;
  // One after the other: run together, the removal could come first and the read find nothing.
  auto read = boost::asio::co_spawn(io, read_storage_secret("p1"), boost::asio::use_future);
  io.run();
  EXPECT_EQ(read.get().value(), "k");
  // The first run() left the context stopped, and the removal would not start without this.
  io.restart();
  auto removed =
      boost::asio::co_spawn(io, remove_storage_profile(profiles.store(), "p1"), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(removed.get());
}

}  // namespace
}  // namespace nilvo::core
