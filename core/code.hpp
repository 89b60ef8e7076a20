// Pairing codes: the random room code made when the user brings none.
#pragma once

#include <string>
#include <string_view>

namespace nilvo::core {

// The 32 characters of a pairing code (RFC 4648 base32: A to Z, then 2 to 7).
inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr std::size_t kPairingCodeLen = 30;

// 30 characters drawn uniformly from kPairingAlphabet with the CSPRNG (150 bits). Never fails.
std::string gen_pairing_code();

}  // namespace nilvo::core
