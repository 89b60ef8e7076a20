/*
 * Loads, stores, deletes and mints the account's identity seed, choosing its home by the state of
 * the profile. Loading and storing ask the same questions in the same order: is the profile key
 * held, then is the profile sealed, and only then is the keychain used alone.
 * ensure_tag_identity_seed builds on both and returns a seed only once it is stored. Buffers that
 * held a seed or its text are wiped there and in decode_identity_seed.
 */
#include "tag/identity_seed.hpp"

#include "core/crypto.hpp"
#include "core/keychain.hpp"
#include "core/sealed.hpp"
#include "core/secrets_store.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"

#include <mutex>

namespace nilvo::tag {

namespace {

constexpr std::string_view kLockedLoad =
    "profile is locked \xE2\x80\x94 the nilvotag identity is unavailable until the profile key comes back";
constexpr std::string_view kLockedStore = "profile is locked \xE2\x80\x94 cannot store the nilvotag identity";

std::expected<platform::KeychainEntry, std::string> identity_keychain_entry() {
  auto account = core::active_account();
  if (!account) return std::unexpected(std::string(core::kNoAccountIdentityText));
  auto entry = platform::KeychainEntry::open(core::kIdentityService, core::seed_entry_name(*account));
  if (!entry) return std::unexpected("keychain open: " + entry.error().text);
  return std::move(*entry);
}

}  // namespace

std::string tag_seed_locked_error(const core::ProfileError& error) { return error.display(); }

std::expected<std::optional<std::string>, std::string> load_tag_identity() {
  if (core::held_profile_key()) {
    auto stored = core::secrets_get(kSeedSecretName);
    if (!stored) return std::unexpected(tag_seed_locked_error(stored.error()));
    if (*stored) return std::move(*stored);
    // A seed not moved into the secrets store yet is still found in the keychain.
    return core::identity_migration_guard();
  }
  // This must be an error and not "none": ensure_tag_identity_seed takes "none" as leave to mint,
  // and a locked profile may already have a seed that cannot be read now.
  if (core::profile_sealed()) return std::unexpected(std::string(kLockedLoad));
  return core::identity_migration_guard();
}

std::expected<void, std::string> store_tag_identity(std::string_view stored_form) {
  if (core::held_profile_key()) {
    if (auto set = core::secrets_set(kSeedSecretName, stored_form); !set) {
      return std::unexpected(tag_seed_locked_error(set.error()));
    }
    return {};
  }
  if (core::profile_sealed()) return std::unexpected(std::string(kLockedStore));
  auto entry = identity_keychain_entry();
  if (!entry) return std::unexpected(entry.error());
  if (auto set = entry->set_secret(stored_form); !set) return std::unexpected("keychain write: " + set.error().text);
  return {};
}

std::expected<void, std::string> delete_tag_identity() {
  // A failure here is kept, not returned at once, so that the keychain copy is still removed.
  std::optional<std::string> store_failure;
  if (core::held_profile_key()) {
    if (auto removed = core::secrets_remove(kSeedSecretName); !removed) store_failure = tag_seed_locked_error(removed.error());
  }
  // The keychain copy goes in every state, so no stale seed comes back later; its failure is the
  // one told first.
  if (auto removed = core::tag_identity_entry(); !removed) return std::unexpected(removed.error());
  if (store_failure) return std::unexpected(*store_failure);
  return {};
}

std::expected<core::IdentitySeed, std::string> decode_identity_seed(std::string_view stored_form) {
  auto decoded = core::base64_decode(core::trim_unicode_space(stored_form));
  if (!decoded) return std::unexpected("stored identity seed is not valid base64: " + decoded.error().text);
  // The copy below fills a fixed array of 32 bytes, so a longer input would run past its end and a
  // shorter one would leave zeros in the key.
  if (decoded->size() != 32) {
    auto n = decoded->size();
    core::secure_zero(*decoded);
    return std::unexpected("stored identity seed has the wrong length (" + std::to_string(n) + " bytes, want 32)");
  }
  core::IdentitySeed seed{};
  std::copy(decoded->begin(), decoded->end(), seed.begin());
  core::secure_zero(*decoded);
  return seed;
}

std::expected<core::IdentitySeed, std::string> ensure_tag_identity_seed() {
  // One mint per account: the process mutex keeps this process's callers apart, the secrets
  // file lock other processes.
  static std::mutex mint;
  // Both locks are held from the load to the store. Otherwise two callers could each find no seed
  // and mint one, and the later store would replace a seed already handed out.
  std::lock_guard guard(mint);
  core::SecretsFileLock across_processes;
  auto stored = load_tag_identity();
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    auto seed = decode_identity_seed(**stored);
    core::secure_zero(**stored);
    return seed;
  }
  core::IdentitySeed seed{};
  core::random_bytes(std::span<std::uint8_t>(seed));
  std::string form = core::base64_encode(core::ByteView(seed.data(), seed.size()));
  auto saved = store_tag_identity(form);
  core::secure_zero(form);
  // An unsaved seed is wiped and not returned: the caller could publish a public key whose private
  // half is gone at the next start.
  if (!saved) {
    core::secure_zero(seed);
    return std::unexpected(saved.error());
  }
  return seed;
}

std::expected<std::string, std::string> identity_public_key(const core::IdentitySeed& seed) {
  auto pub = core::ed25519_public_from_seed(seed);
  if (!pub) return std::unexpected(pub.error().text);
  return core::base64_encode(core::ByteView(pub->data(), pub->size()));
}

}  // namespace nilvo::tag
