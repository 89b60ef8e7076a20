/*
 * Maps the command line's closed word sets to enum members and back. Compression and transport
 * words go through the arrays in the header, where a word's position is the enum value; cipher and
 * security profile words are handed to the settings module.
 */
#include "cli/value_sets.hpp"

namespace nilvo::cli {

namespace {

// Needs names[i] to belong to the member with value i: "lz4" is found at 2 and becomes
// CompressArg::Lz4. Reordering one side alone would silently change meanings.
template <class E, std::size_t N>
std::optional<E> member_of(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<CompressArg> compress_mode_from_str(std::string_view w) {
  return member_of<CompressArg>(kCompressNames, w);
}
std::optional<CompressLevelArg> compress_level_from_str(std::string_view w) {
  return member_of<CompressLevelArg>(kCompressLevelNames, w);
}
std::optional<TransportArg> transport_mode_from_str(std::string_view w) {
  return member_of<TransportArg>(kTransportNames, w);
}
std::optional<CipherArg> cipher_from_str(std::string_view w) { return settings::cipher_from_word(w); }
std::optional<SecurityProfileArg> security_profile_from_str(std::string_view w) {
  return settings::security_profile_from_word(w);
}

// Indexes without a bounds check, so v must be a declared member.
std::string_view name_of(CompressArg v) { return kCompressNames[static_cast<std::size_t>(v)]; }
std::string_view name_of(CompressLevelArg v) {
  return kCompressLevelNames[static_cast<std::size_t>(v)];
}
std::string_view name_of(TransportArg v) { return kTransportNames[static_cast<std::size_t>(v)]; }
std::string_view name_of(CipherArg v) { return settings::word_of(v); }
std::string_view name_of(SecurityProfileArg v) { return settings::word_of(v); }

std::vector<std::string> names_list(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

}  // namespace nilvo::cli
