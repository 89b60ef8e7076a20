#pragma once
// Local secrets: the OS keychain access of the programs, the storage-profile secret tasks
// and the in-flight memory budget. Also includes the rest of the local-secrets layer.
//
// Process-wide cells of the local-secrets layer (each lives in the file named, nowhere else):
//   - active account: optional account id, read-write lock          (core/userdirs.cpp)
//   - profile key: key, generation, account, read-write lock        (core/profile_key.cpp)
//     lock order: the key cell's lock may be held while the account lock is taken, never
//     the reverse; set_active_account clears the key only after releasing the account lock.
//   - secrets store mutex, and the secrets.lock state (nesting depth and locked descriptor)
//     behind a mutex of its own; lock order: store mutex, then lock state (core/secrets_store.cpp)
//   - identity seed: optional 32-byte Ed25519 seed, read-write lock  (core/identity.cpp)
//   - seed-adoption state: atomic byte 0/1/2                         (core/identity.cpp)
//   - keychain backend override                                      (platform/keychain.cpp)
//
// Keychain items: "nilvo.auth"/"tokens" and "store-probe" (sign-in), "nilvo.id"/"ed25519-seed"
// (older device-wide seed) and "ed25519-seed.<account folder name>", "nilvo.s3"/<profile id>.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "core/secrets_store.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"

namespace nilvo::core {

inline constexpr std::string_view kAuthService = "nilvo.auth";
inline constexpr std::string_view kIdentityService = "nilvo.id";
inline constexpr std::string_view kStorageService = "nilvo.s3";

// The process's one-time keychain initialisation, run by whichever caller comes first (the
// daemon's start-up, the token store's probe): takes NILVO_KEYCHAIN_INTERACTIVE (whether the
// keychain may ask the user, which only the Windows credential store acts on). Never fails.
void keychain_init();
// The value keychain_init took; false before it ran.
bool keychain_interactive();

// "OS keychain: " + the keychain's text.
std::string keychain_error(const platform::KeychainError& error);

// What the secrets tasks need of the storage-profile store (s3_profiles.json), which belongs
// to the storage client: the profile ids in file order, and dropping a profile by id.
struct StorageProfileStore {
  // load_profiles, ids only, in file order.
  std::function<std::expected<std::vector<std::string>, std::string>()> load_profile_ids;
  // load_profiles, drop every profile whose id equals `id`, save_profiles (also when none had
  // that id).
  std::function<std::expected<void, std::string>(std::string_view id)> drop_profile;
};

// A storage profile's secret: the secrets store while the profile key is held, else (or when
// absent there) the keychain item "nilvo.s3"/<id>. Blocking.
std::expected<std::string, std::string> read_storage_secret_blocking(std::string_view id);
// Drops the profile from the list, then its secret from the store and the keychain. Blocking.
std::expected<void, std::string> remove_storage_profile_blocking(const StorageProfileStore& store,
                                                                 std::string_view id);

// The same, as tasks of the blocking pool.
boost::asio::awaitable<std::expected<std::string, std::string>> read_storage_secret(
    std::string id);
boost::asio::awaitable<std::expected<void, std::string>> remove_storage_profile(
    StorageProfileStore store, std::string id);


}  // namespace nilvo::core
