#pragma once
// The sealed secrets store: small named secrets of the signed-in account in the sealed file
// secrets.json.enc of its profile folder. Usable only while the profile key is held.
//
// Names in use: "s3:" + storage profile id, "tag:ed25519-seed".
//
// Process-wide state (see core/keychain.hpp): the store mutex and the cross-process lock on
// secrets.lock (an flock() on that file, with a per-process nesting depth). The kernel drops
// the lock when its holder exits, so a taker waits for a live holder however long it takes
// and never goes ahead without the lock.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/profile_key.hpp"

namespace nilvo::core {

using SecretsMap = std::map<std::string, std::string>;

std::expected<std::optional<std::string>, ProfileError> secrets_get(std::string_view name);
std::expected<void, ProfileError> secrets_set(std::string_view name, std::string_view secret);
std::expected<void, ProfileError> secrets_remove(std::string_view name);

std::expected<std::filesystem::path, ProfileError> secrets_file_path();
std::expected<SecretsMap, ProfileError> load_secrets();
std::expected<void, ProfileError> save_secrets(const SecretsMap& secrets);

// The plaintext of the store file: the map as pretty JSON (two-space indent, name order).
std::string serialize_secrets(const SecretsMap& secrets);

// Takes the cross-process lock (nesting within the process); hand the result back to
// unlock_secrets_file. Never fails.
bool lock_secrets_file();
void unlock_secrets_file(bool outermost);

// Holds the secrets lock for a scope.
class SecretsFileLock {
 public:
  SecretsFileLock() : outermost_(lock_secrets_file()) {}
  ~SecretsFileLock() { unlock_secrets_file(outermost_); }
  SecretsFileLock(const SecretsFileLock&) = delete;
  SecretsFileLock& operator=(const SecretsFileLock&) = delete;

 private:
  bool outermost_;
};

}  // namespace nilvo::core
