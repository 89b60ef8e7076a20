/*
 * Makes random room codes, brings typed codes into the exact form the generated ones take, and
 * judges whether a code may be used. Both generators draw from random_bytes, and their alphabets
 * are the ones normalize_room_code looks for. Nothing here calls check_room_code, so a caller that
 * wants a typed code tidied and then judged must make both calls.
 */
#include "core/code.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/crypto.hpp"
#include "core/word_list.hpp"

namespace nilvo::core {

std::string gen_pairing_code() {
  // The mask 31 below covers exactly this size; a shorter alphabet would be indexed past its end.
  static_assert(kPairingAlphabet.size() == 32);
  std::array<std::uint8_t, kPairingCodeLen> draws{};
  random_bytes(draws);
  std::string code;
  code.reserve(kPairingCodeLen);
  // 32 divides 256: the low five bits of a uniform byte are uniform.
  for (std::uint8_t b : draws) code.push_back(kPairingAlphabet[b & 31]);
  secure_zero(draws);
  return code;
}

std::string gen_word_code() {
  static_assert(kWordListSize == 2048);
  std::string out;
  for (int i = 0; i < 12; ++i) {
    // Draws 0x0A and 0x05 form 2565, and 2565 % 2048 picks word 517.
    auto r = random_array<2>();
    // 2048 divides 65536: the low eleven bits of a uniform 16-bit draw are uniform.
    const std::size_t idx = (static_cast<std::size_t>(r[0]) << 8 | r[1]) % kWordListSize;
    if (i > 0) out += '-';
    out += kWordList[idx];
  }
  return out;
}

}  // namespace nilvo::core

namespace nilvo::core {

namespace {

bool room_code_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The search is case-sensitive, so the word must already be in lower case.
bool listed_word(std::string_view w) {
  // The list is in alphabetical order.
  return std::binary_search(kWordList.begin(), kWordList.end(), w);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

TypedCode normalize_room_code(std::string_view typed) {
  const std::string_view t = trimmed(typed);
  TypedCode out{std::string(t), std::nullopt};
  // Words: the parts between runs of blanks and hyphens.
  std::vector<std::string> parts;
  // Tells a typed phrase from a hyphenated code, which matters only when a word is not on the
  // list.
  bool spaced = false;
  bool letters_only = true;
  for (std::size_t i = 0; i < t.size();) {
    if (blank(t[i]) || t[i] == '-') {
      spaced = spaced || blank(t[i]);
      ++i;
      continue;
    }
    std::string word;
    for (; i < t.size() && !blank(t[i]) && t[i] != '-'; ++i) {
      letters_only = letters_only && letter(t[i]);
      word += lower(t[i]);
    }
    parts.push_back(std::move(word));
  }
  if (parts.size() == 12 && letters_only) {
    const auto stranger = std::find_if(parts.begin(), parts.end(), [](const std::string& w) { return !listed_word(w); });
    if (stranger == parts.end()) {
      std::string joined;
      for (const auto& w : parts) joined += (joined.empty() ? "" : "-") + w;
      out.code = std::move(joined);
      return out;
    }
    // Joined by hyphens alone, twelve unlisted parts may be a code of the user's own, so no word
    // is reported.
    if (spaced) out.unknown_word = *stranger;
    return out;
  }
  // A pairing code, its groups apart or not.
  std::string packed;
  for (char c : t) {
    if (blank(c)) continue;
    // A hyphen is not in the alphabet, so a hyphenated code leaves here as typed.
    if (kPairingAlphabet.find(upper(c)) == std::string_view::npos) return out;
    packed += upper(c);
  }
  if (packed.size() == kPairingCodeLen || packed.size() == MIN_ROOM_CODE_LEN) out.code = std::move(packed);
  return out;
}

std::optional<RoomCodeFault> check_room_code(std::string_view code, RoomCodeRule rule) {
  // Tested before the length, so "t#ab" gives TagToken and not TooShort.
  if (rule == RoomCodeRule::Minimum && code.starts_with("t#")) return RoomCodeFault::TagToken;
  if (code.size() < MIN_ROOM_CODE_LEN) return RoomCodeFault::TooShort;
  if (rule == RoomCodeRule::Minimum) return std::nullopt;
  if (code.size() > kMaxRoomCodeLength) return RoomCodeFault::TooLong;
  for (char c : code) {
    if (!room_code_byte(c)) return RoomCodeFault::BadCharacter;
  }
  return std::nullopt;
}

}  // namespace nilvo::core
