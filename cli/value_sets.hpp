#pragma once
// The closed word sets of the command line: each member has an index (declaration order, part
// of the contract) and exactly one lowercase command-line name. Names are matched exactly.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/security_profile.hpp"
#include "settings/setting_words.hpp"

namespace nilvo::cli {

enum class CompressArg : std::uint8_t { Off = 0, Zstd = 1, Lz4 = 2 };
enum class CompressLevelArg : std::uint8_t { Fast = 0, Default = 1, Max = 2 };
enum class TransportArg : std::uint8_t { Auto = 0, Quic = 1, Https = 2 };
// The settings record's word sets (settings/setting_words.hpp).
using CipherArg = settings::Cipher;
// The system's one security level (the SAS gate's and the settings record's).
using SecurityProfileArg = core::SecurityProfile;

inline constexpr std::array<std::string_view, 3> kCompressNames{"off", "zstd", "lz4"};
inline constexpr std::array<std::string_view, 3> kCompressLevelNames{"fast", "default", "max"};
inline constexpr std::array<std::string_view, 3> kTransportNames{"auto", "quic", "https"};
inline constexpr const auto& kCipherNames = settings::kCipherWords;
inline constexpr const auto& kSecurityProfileNames = settings::kSecurityProfileWords;

// The member whose name equals `word` byte for byte; nullopt otherwise (no aliases, no case
// folding, no trimming).
std::optional<CompressArg> compress_mode_from_str(std::string_view word);
std::optional<CompressLevelArg> compress_level_from_str(std::string_view word);
std::optional<TransportArg> transport_mode_from_str(std::string_view word);
std::optional<CipherArg> cipher_from_str(std::string_view word);
std::optional<SecurityProfileArg> security_profile_from_str(std::string_view word);

std::string_view name_of(CompressArg v);
std::string_view name_of(CompressLevelArg v);
std::string_view name_of(TransportArg v);
std::string_view name_of(CipherArg v);
std::string_view name_of(SecurityProfileArg v);

// The names as owned strings, in index order (for the parser's listings).
std::vector<std::string> names_list(std::span<const std::string_view> names);

}  // namespace nilvo::cli
