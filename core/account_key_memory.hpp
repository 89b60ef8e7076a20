#pragma once
// The account key kept for the signed-in session's programs: after one fetch from the hub,
// every later `nilvo` command, the daemon and the window of the same profile open a sealed
// profile without asking the hub again (the hub lets an account fetch its key only a few
// times a minute). Kept in the kernel's user keyring (platform/user_keyring.hpp), in memory
// only, for kAccountKeyLifetime; dropped at sign-out and when another account signs in.
//
// One entry per profile (configuration root and account); it records the tag service it came
// from and is found only for that service.

#include "core/profile_key.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace nilvo::core {

inline constexpr std::chrono::seconds kAccountKeyLifetime{3600};

// The kept key of `account` for the tag service `service`; none when nothing is kept for that
// pair (never fetched, expired, dropped, or fetched from another service).
std::optional<AccountKey> kept_account_key(std::string_view account, std::string_view service);

// Keeps `key` (its account must be set) as fetched from `service`, for kAccountKeyLifetime.
void keep_account_key(const AccountKey& key, std::string_view service);

// Drops what is kept for `account` in this configuration root.
void drop_account_key(std::string_view account);

}  // namespace nilvo::core
