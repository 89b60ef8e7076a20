// Room codes made when the user brings none: the random pairing code and the word code.
#pragma once

#include <string>
#include <string_view>

namespace nilvo::core {

// The 32 characters of a pairing code (RFC 4648 base32: A to Z, then 2 to 7).
inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr std::size_t kPairingCodeLen = 30;

// 30 characters drawn uniformly from kPairingAlphabet with the CSPRNG (150 bits). Never fails.
std::string gen_pairing_code();

// Twelve words of the BIP-39 English list (core/word_list.hpp) joined by "-", each drawn
// uniformly with the CSPRNG: 47 to 107 lowercase characters.
std::string gen_word_code();

}  // namespace nilvo::core
