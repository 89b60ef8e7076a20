#pragma once
// The profile unlock task: installs the profile key from a freshly fetched account key and
// brings the profile folder to the sealed state (marker, profile.meta.json, storage secrets
// and tag identity seed moved from the OS keychain into the secrets store, plain state files
// sealed). Only a failed install fails the task; every later step prints its failure as one
// line on standard error and the next step still runs.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/keychain.hpp"
#include "core/profile_key.hpp"

namespace nilvo::core {

inline constexpr std::string_view kUnlockDeriveFailedText =
    "could not derive the profile key (device salt)";

struct UnlockInput {
  AccountKey key;
  std::string signal;
};

// What the task needs of its neighbours. Empty members fall back to the defaults below.
struct UnlockServices {
  // The storage-profile store (its ids only); when empty, the storage-secret step has
  // nothing to migrate.
  std::function<std::expected<std::vector<std::string>, std::string>()> load_profile_ids;
  // The account's tag identity seed in the keychain (none when absent); default
  // identity_migration_guard().
  std::function<std::expected<std::optional<std::string>, std::string>()> read_keychain_tag_seed;
  // Deletes that keychain item (absent counts as deleted); default tag_identity_entry().
  std::function<std::expected<void, std::string>()> delete_keychain_seed;
  // Prefix of the task's own lines: "nilvod: " in the daemon, "nilvo: " elsewhere.
  std::string prefix = "nilvo: ";
};

// Blocking body of the task.
std::expected<void, std::string> profile_state_task(const UnlockInput& input,
                                                         const UnlockServices& services);
// The task on the blocking pool.
boost::asio::awaitable<std::expected<void, std::string>> unlock_profile(UnlockInput input,
                                                                        UnlockServices services);

}  // namespace nilvo::core
