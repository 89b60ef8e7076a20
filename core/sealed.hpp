#pragma once
// Sealed profile files: every state file of a profile folder is read and written here.
//
// Record ("NVP1"): magic, key generation (u32 little-endian), 24-byte nonce, ciphertext,
// 16-byte tag; XChaCha20-Poly1305 with the 8 header bytes as associated data, under a per-file
// key derived from the profile key and the file's path inside the profile folder.
// A sealed file is never replaced by a plaintext one, and a record that cannot be opened
// (no key, wrong key, wrong path, torn or damaged) is refused as Locked.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile_key.hpp"

namespace nilvo::core {

inline constexpr std::string_view kSealMagic = "NVP1";
inline constexpr std::size_t kSealedOverhead = 48;  // header 8 + nonce 24 + tag 16

// None when the file does not exist.
std::expected<std::optional<std::string>, ProfileError> read_sealed_file(
    const std::filesystem::path& path);
std::expected<void, ProfileError> write_profile_file(const std::filesystem::path& path,
                                                     std::string_view bytes);
// `record` is the whole file (its magic already tested by the caller).
std::expected<std::string, ProfileError> open_profile_record(const std::filesystem::path& path,
                                                             std::string_view record);
std::optional<KeyBytes> derive_file_key(const KeyBytes& profile_key,
                                        const std::filesystem::path& path);

// Whether `key` (an account key kept from an earlier fetch) opens the active profile: true when
// one of its sealed files (in the profile folder, s3_multipart/ and diagnostics/) opens with it,
// or when none is sealed yet; false when some are and none opens.
bool account_key_opens_profile(const AccountKey& key);

// Appends the regular files of `folder` (not links) to `out`; nothing when it cannot be listed.
void append_regular_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

std::optional<std::filesystem::path> seal_marker_path();
bool profile_sealed();
std::expected<void, ProfileError> write_seal_marker(std::uint32_t gen,
                                                    std::optional<std::string_view> signal);
std::optional<std::string> read_seal_marker();

// True for bytes longer than 3 that begin with "NVP1".
bool looks_sealed(std::string_view bytes);

}  // namespace nilvo::core
