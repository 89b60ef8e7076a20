#pragma once
// The account's tag identity seed: the 32-byte Ed25519 private-key seed whose public key the
// account publishes at the tag service. While the profile key is held the seed lives in the
// sealed secrets store ("tag:ed25519-seed"); a profile never sealed keeps it in the OS keychain
// ("nilvo.id" / "ed25519-seed." + account); a sealed profile whose key is not held yields no
// seed and mints none.
//
// Stored form: standard base64 with padding (44 characters); surrounding white space is
// accepted when reading. All operations block (keychain and file access): run them on the
// blocking pool.

#include "core/identity.hpp"
#include "core/profile_key.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::tag {

inline constexpr std::string_view kSeedSecretName = "tag:ed25519-seed";

// The stored form, none when no seed exists, or an error text.
std::expected<std::optional<std::string>, std::string> load_tag_identity();
std::expected<void, std::string> store_tag_identity(std::string_view stored_form);
// Removes the seed from both homes; success when neither holds one.
std::expected<void, std::string> delete_tag_identity();

// The seed, minted and stored first when none exists (one mint per account even when callers
// race). A stored form that does not decode is never replaced.
std::expected<core::IdentitySeed, std::string> ensure_tag_identity_seed();

// The stored form decoded: "stored identity seed is not valid base64: <why>" or "stored identity
// seed has the wrong length (N bytes, want 32)".
std::expected<core::IdentitySeed, std::string> decode_identity_seed(std::string_view stored_form);

// The text of a secrets-store failure ("profile is locked — sign in (or reconnect) to unlock"
// for the locked kind, else the store's text).
std::string tag_seed_locked_error(const core::ProfileError& error);

// The Ed25519 public key of the seed in standard base64 with padding (44 characters).
std::expected<std::string, std::string> identity_public_key(const core::IdentitySeed& seed);

}  // namespace nilvo::tag
