#pragma once
// The account key kept for the signed-in session's programs: after one fetch from the hub,
// every later `nilvo` command, the daemon and the window of the same profile open a sealed
// profile without asking the hub again (the hub lets an account fetch its key only a few
// times a minute). Kept in the kernel's user keyring (platform/user_keyring.hpp), in memory
// only, for kAccountKeyLifetime; dropped at sign-out and when another account signs in.
//
// Where the keyring cannot hold it (a full key quota, a sandbox that forbids keyrings), the key
// is kept for the same hour in a file in memory instead: a 0600 file in a 0700 folder of the
// user's on a tmpfs (the runtime folder, else /dev/shm), never on a disk. A file past its hour is
// not read, and goes at the next keep.
//
// One entry per profile (configuration root and account); it records the tag service it came
// from and is found only for that service. Blocking (file access): call on the blocking pool.

#include "core/profile_key.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::core {

inline constexpr std::chrono::seconds kAccountKeyLifetime{3600};

// The kept key of `account` for the tag service `service`; none when nothing is kept for that
// pair (never fetched, expired, dropped, or fetched from another service).
std::optional<AccountKey> kept_account_key(std::string_view account, std::string_view service);

// Keeps `key` (its account must be set) as fetched from `service`, for kAccountKeyLifetime.
// Nothing when the keyring took it; else the line that says where it went instead and why, or
// that it could not be kept at all (then every program asks the hub again).
std::optional<std::string> keep_account_key(const AccountKey& key, std::string_view service);

// Drops what is kept for `account` in this configuration root.
void drop_account_key(std::string_view account);

}  // namespace nilvo::core
