// Room codes: the ones made when the user brings none (the random pairing code and the word
// code), and the rule a code that was given must pass before anything touches the network.
#pragma once

#include <cstdint>
#include <optional>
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

// The room-code rule, lengths in bytes. Every code needs at least MIN_ROOM_CODE_LEN bytes for
// a public signalling server. Two strictnesses, each front end's own:
//   Minimum (the command line, any code a user typed or configured): a tag rendezvous token
//     ("t#" and more) is refused first, then a code shorter than the minimum;
//   Strict (every code the web daemon hosts or joins): shorter than the minimum, then longer
//     than kMaxRoomCodeLength, then any byte other than an ASCII letter, digit, "-" or "_".
// The first fault found in that order, or none when the code is accepted. The texts that tell
// the user are the front ends'.
inline constexpr std::size_t MIN_ROOM_CODE_LEN = 26;
inline constexpr std::size_t kMaxRoomCodeLength = 120;
enum class RoomCodeRule : std::uint8_t { Minimum, Strict };
enum class RoomCodeFault : std::uint8_t { TagToken, TooShort, TooLong, BadCharacter };
std::optional<RoomCodeFault> check_room_code(std::string_view code, RoomCodeRule rule);

// A code as a user typed it, in the form the codes made here take, so that it meets its sender:
//   - twelve words of the word list, apart by blanks or hyphens, in any case: lower case,
//     joined by "-" ("Abandon ability ..." → "abandon-ability-...");
//   - a pairing code (30 characters of the base32 alphabet, or 26 as a page makes one when it
//     cannot ask its daemon) in any case, blanks between its groups left out: upper case;
//   - any other code: as it is, trimmed (a code of the user's own is matched as typed).
// Twelve letter-only parts apart by blanks of which one is not a word of the list are no code
// of any form: `unknown_word` names the first such part (the code is then returned trimmed).
struct TypedCode {
  std::string code;
  std::optional<std::string> unknown_word;
};
TypedCode normalize_room_code(std::string_view typed);

}  // namespace nilvo::core
