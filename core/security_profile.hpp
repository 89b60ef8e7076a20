#pragma once
// The security level of the system, one set for every layer: the SAS gate's process-wide level,
// the settings record's `security_profile` key and the command line's --security-profile word.
// The order is part of the contract: 0 simple, 1 standard, 2 paranoid.
//
//   simple    the short authentication string is shown but never stops a transfer
//   standard  a transfer stops for the check only when the other side asks for it
//   paranoid  every transfer stops for the check, and the other side is asked to stop too

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nilvo::core {

enum class SecurityProfile : std::uint8_t { Simple = 0, Standard = 1, Paranoid = 2 };

inline constexpr std::array<std::string_view, 3> kSecurityProfileNames{"simple", "standard", "paranoid"};

// Exact, case-sensitive: "simple", "standard", "paranoid"; anything else nothing.
constexpr std::optional<SecurityProfile> parse_security_profile(std::string_view text) {
  for (std::size_t i = 0; i < kSecurityProfileNames.size(); ++i) {
    if (kSecurityProfileNames[i] == text) return static_cast<SecurityProfile>(i);
  }
  return std::nullopt;
}

constexpr std::string_view security_profile_name(SecurityProfile profile) {
  return kSecurityProfileNames[static_cast<std::size_t>(profile)];
}

}  // namespace nilvo::core
