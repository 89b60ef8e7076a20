// The tag identity seed in its two homes (secrets store while the profile key is held, the
// keychain for a profile never sealed), the locked profile that mints nothing, and the stored
// form's checks.
#include "tag/identity_seed.hpp"

#include "core/crypto.hpp"
#include "core/keychain.hpp"
#include "core/secrets_store.hpp"
#include "core/sealed.hpp"
#include "core/tests/secrets_fixture.hpp"
#include "core/userdirs.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace nilvo::tag {
namespace {

using core::testing::SecretsTest;

TEST_F(SecretsTest, IdentitySeedHomes) {
  // Signed out: nothing works.
  EXPECT_EQ(ensure_tag_identity_seed().error(), core::kNoAccountIdentityText);

  // Never sealed, no key: minted into the account's keychain item.
  core::set_active_account("acct-1");
  auto minted = ensure_tag_identity_seed();
  ASSERT_TRUE(minted) << minted.error();
  const auto item = keychain_->peek("nilvo.id", core::seed_entry_name("acct-1"));
  ASSERT_TRUE(item);
  EXPECT_EQ(decode_identity_seed(*item).value(), *minted);
  EXPECT_EQ(ensure_tag_identity_seed().value(), *minted) << "the second call finds the same seed";

  // Key held: the keychain copy is still found; a new mint for another account goes into the
  // secrets store only.
  unlock("acct-1");
  EXPECT_EQ(ensure_tag_identity_seed().value(), *minted);
  unlock("acct-2");
  auto second = ensure_tag_identity_seed();
  ASSERT_TRUE(second);
  EXPECT_EQ(core::secrets_get(kSeedSecretName).value(), core::base64_encode(core::ByteView(second->data(), 32)));
  EXPECT_FALSE(keychain_->peek("nilvo.id", core::seed_entry_name("acct-2")));

  // Sealed, key not held: unavailable, and nothing minted.
  core::derive_profile_key(core::AccountKey{});
  ASSERT_TRUE(core::profile_sealed());
  EXPECT_EQ(ensure_tag_identity_seed().error(),
            "profile is locked \xE2\x80\x94 the nilvotag identity is unavailable until the profile key comes back");
  EXPECT_EQ(store_tag_identity("x").error(), "profile is locked \xE2\x80\x94 cannot store the nilvotag identity");

  unlock("acct-2");
  ASSERT_TRUE(delete_tag_identity());
  EXPECT_FALSE(load_tag_identity().value());
  EXPECT_TRUE(delete_tag_identity()) << "nothing left to delete";
}

// Deleting the identity tries both homes; when the keychain fails, its error is the one told,
// whatever became of the secrets store.
TEST_F(SecretsTest, DeletingTheIdentityTellsTheKeychainsFailureFirst) {
  const std::string locked(core::kProfileLockedText);
  const struct {
    bool store_fails, keychain_fails;
    std::optional<std::string> error;
  } cases[] = {
      {false, false, std::nullopt},
      {true, false, locked},
      {false, true, "keychain delete: the keychain is gone"},
      {true, true, "keychain delete: the keychain is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.store_fails) + std::to_string(c.keychain_fails));
    unlock("acct-1");
    keychain_->clear_faults();
    ASSERT_TRUE(ensure_tag_identity_seed());
    // A secrets store that no key opens any more, and a keychain that refuses deletions.
    if (c.store_fails) core::testing::write_raw(profile() / "secrets.json.enc", "NVP1" + std::string(60, '\x01'));
    if (c.keychain_fails) keychain_->set_fault(platform::MemoryKeychain::Op::Remove, "the keychain is gone");
    auto deleted = delete_tag_identity();
    if (c.error) {
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error(), *c.error);
    } else {
      EXPECT_TRUE(deleted) << deleted.error();
    }
    std::error_code ec;
    std::filesystem::remove(profile() / "secrets.json.enc", ec);
  }
}

TEST_F(SecretsTest, RacingFirstCallsMintOneSeed) {
  unlock("acct-1");
  std::vector<core::IdentitySeed> got(6);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = ensure_tag_identity_seed().value(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(IdentitySeedForm, DecodesOnlyCanonicalPaddedBase64Of32Bytes) {
  core::IdentitySeed seed{};
  seed.fill(9);
  const auto form = core::base64_encode(core::ByteView(seed.data(), 32));
  ASSERT_EQ(form.size(), 44u);
  EXPECT_EQ(decode_identity_seed(" " + form + "\n").value(), seed);
  EXPECT_TRUE(decode_identity_seed(form.substr(0, 43)).error().starts_with("stored identity seed is not valid base64: "));
  EXPECT_TRUE(decode_identity_seed("!" + form.substr(1)).error().starts_with("stored identity seed is not valid base64: "));
  const auto short_form = core::base64_encode(core::ByteView(seed.data(), 31));
  EXPECT_EQ(decode_identity_seed(short_form).error(), "stored identity seed has the wrong length (31 bytes, want 32)");
  auto pub = identity_public_key(seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->size(), 44u);
  EXPECT_EQ(pub->back(), '=');
}

}  // namespace
}  // namespace nilvo::tag
