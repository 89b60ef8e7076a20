#pragma once
// Identity seed, the account's identity-seed keychain item, and the activation of an account
// (legacy-state and legacy-seed adoption).
//
// Process-wide cells (see core/keychain.hpp): the identity seed (read-write lock) and the
// seed-adoption state (atomic byte: 0 not run, 1 ran to an end, 2 failed on the keychain).

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::core {

using IdentitySeed = std::array<std::uint8_t, 32>;

std::optional<IdentitySeed> identity_seed();
void set_identity_seed(std::optional<IdentitySeed> seed);

// "ed25519-seed." + sanitize_account_id(account_id).
std::string seed_entry_name(std::string_view account_id);
inline constexpr std::string_view kLegacySeedItem = "ed25519-seed";

std::uint8_t seed_adoption_state();

// Makes the account active, hands the machine's account-less legacy state to the first
// account activated, and moves the device-wide legacy seed to the account's keychain item.
// Never fails; failures are printed to standard error.
void adopt_legacy_seed(std::string_view account_id);

// The account fields of the stored sign-in record.
struct AccountDetails {
  std::string subject;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
};

// The sign-in client's stored record: none when there is no stored sign-in, else its account
// fields, or an error text.
using TokenLoader = std::function<std::expected<std::optional<AccountDetails>, std::string>()>;

// Default loader: the keychain item "nilvo.auth"/"tokens" read as the token record's account
// fields ("stored token parse: <error>" when it does not parse).
std::expected<std::optional<AccountDetails>, std::string> load_stored_account();

// Loads the stored sign-in: error → passed on (active account untouched); none → active
// account cleared; a record → adopt_legacy_seed(subject) and its details returned.
std::expected<std::optional<AccountDetails>, std::string> load_signed_in_account(
    const TokenLoader& load_tokens = load_stored_account);

// The active account's tag identity seed in the keychain ("nilvo.id"/seed_entry_name): the
// text, none when absent, or an error text (refusing an absent seed while the adoption
// state is 2).
std::expected<std::optional<std::string>, std::string> identity_migration_guard();
// Deletes that keychain item; success when deleted or absent.
std::expected<void, std::string> tag_identity_entry();

// How the sign-in client's error begins when its identity provider gave no reply at all: the
// account is still signed in, only no token can be had now (sign-in client, tag client, front ends).
inline constexpr std::string_view kSignInUnreachableText = "the sign-in service cannot be reached";

inline constexpr std::string_view kNoAccountIdentityText =
    "nilvotag identity needs a signed-in account";

}  // namespace nilvo::core
