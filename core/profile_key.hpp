#pragma once
// The profile key: derived in memory from the account key and the device salt, never stored.
//
// Process-wide cell: the held profile key with its generation and account, behind a
// read-write lock (see core/keychain.hpp for every cell of the local-secrets layer).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::core {

using KeyBytes = std::array<std::uint8_t, 32>;

// "profile is locked — sign in (or reconnect) to unlock" (U+2014 dash).
inline constexpr std::string_view kProfileLockedText =
    "profile is locked \xE2\x80\x94 sign in (or reconnect) to unlock";

// The error of the local-secrets layer.
struct ProfileError {
  enum class Kind { Locked, Other };
  Kind kind = Kind::Locked;
  std::string text;  // Other only

  static ProfileError locked() { return {Kind::Locked, {}}; }
  static ProfileError other(std::string text) { return {Kind::Other, std::move(text)}; }
  bool is_locked() const { return kind == Kind::Locked; }
  std::string display() const {
    return kind == Kind::Locked ? std::string(kProfileLockedText) : text;
  }
  friend bool operator==(const ProfileError&, const ProfileError&) = default;
};

// Input of derive_profile_key; the key bytes are zeroed when the value is destroyed.
struct AccountKey {
  KeyBytes key{};
  std::uint32_t gen = 0;
  std::optional<std::string> account;  // none asks to clear the held key

  AccountKey() = default;
  AccountKey(const KeyBytes& k, std::uint32_t g, std::optional<std::string> a)
      : key(k), gen(g), account(std::move(a)) {}
  AccountKey(const AccountKey&) = default;
  AccountKey& operator=(const AccountKey&) = default;
  ~AccountKey();
};

// A copy of the held key; zeroed when destroyed.
struct HeldProfileKey {
  KeyBytes key{};
  std::uint32_t gen = 0;

  HeldProfileKey() = default;
  HeldProfileKey(const HeldProfileKey&) = default;
  HeldProfileKey& operator=(const HeldProfileKey&) = default;
  ~HeldProfileKey();
};

// Installs the key derived from `input` for input.account, or clears the cell (account none,
// account not active, device salt unusable).
void derive_profile_key(const AccountKey& input);

// The profile key `input` gives with this configuration root's device salt, not installed; the
// salt is made first when `create_salt` and there is none. None without a usable salt.
std::optional<KeyBytes> profile_key_of(const AccountKey& input, bool create_salt);

// The held key, only while the account it was derived for is the active one.
std::optional<HeldProfileKey> held_profile_key();

// Writes profile.meta.json ({"signal":...,"v":1}, plain) in the active profile folder;
// failures are ignored; nothing is written while no account is active.
void write_profile_meta(std::string_view signal);

// The "signal" text of the active profile's profile.meta.json; none when there is no account,
// no file, or no text there.
std::optional<std::string> read_profile_meta_signal();

// The fixed 16-byte HKDF info of the derivation, shared by every program.
inline constexpr std::string_view kProfileKeyLabel = "nilvo-profile-k1";
static_assert(kProfileKeyLabel.size() == 16);

}  // namespace nilvo::core
