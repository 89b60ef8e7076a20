#pragma once
// The 2048-word BIP-39 English list of word room codes ("abandon" to "zoo"), embedded at build time.

#include <array>
#include <cstddef>
#include <string_view>

namespace nilvo::core {

inline constexpr std::size_t kWordListSize = 2048;
extern const std::array<std::string_view, kWordListSize> kWordList;

}  // namespace nilvo::core
