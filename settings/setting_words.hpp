#pragma once
// The closed word sets of the settings record, one list each for every program: the words the
// settings file, `nilvo config`, the command line's options and the desktop client's choices
// use, in index order (the order is part of the contract), with their typed values. Matching is
// exact: no aliases, no case folding, no trimming.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/security_profile.hpp"

namespace nilvo::settings {

// `cipher`: the TLS cipher preference.
enum class Cipher : std::uint8_t { Auto = 0, Aes128 = 1, Aes256 = 2, Chacha20 = 3 };
inline constexpr std::array<std::string_view, 4> kCipherWords{"auto", "aes128", "aes256", "chacha20"};

// `security_profile`: the system's one security level (core/security_profile.hpp).
using core::SecurityProfile;
inline constexpr const std::array<std::string_view, 3>& kSecurityProfileWords = core::kSecurityProfileNames;

// `cloud_http_mode`: how the hosted-storage client speaks HTTP.
enum class HttpMode : std::uint8_t { Auto = 0, H2Adaptive = 1, Http1 = 2 };
inline constexpr std::array<std::string_view, 3> kHttpModeWords{"auto", "h2-adaptive", "http1"};

// The member whose word equals `word` byte for byte.
template <class E, std::size_t N>
constexpr std::optional<E> word_value(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

constexpr std::optional<Cipher> cipher_from_word(std::string_view word) { return word_value<Cipher>(kCipherWords, word); }
constexpr std::optional<HttpMode> http_mode_from_word(std::string_view word) {
  return word_value<HttpMode>(kHttpModeWords, word);
}
constexpr std::optional<SecurityProfile> security_profile_from_word(std::string_view word) {
  return word_value<SecurityProfile>(kSecurityProfileWords, word);
}

constexpr std::string_view word_of(Cipher v) { return kCipherWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word_of(HttpMode v) { return kHttpModeWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word_of(SecurityProfile v) { return kSecurityProfileWords[static_cast<std::size_t>(v)]; }

}  // namespace nilvo::settings
