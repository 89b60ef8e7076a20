#include "core/code.hpp"

#include <array>
#include <cstdint>

#include "core/crypto.hpp"
#include "core/word_list.hpp"

namespace nilvo::core {

std::string gen_pairing_code() {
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

std::optional<RoomCodeFault> check_room_code(std::string_view code, RoomCodeRule rule) {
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
