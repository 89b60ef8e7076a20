#include "core/code.hpp"

#include <array>
#include <cstdint>

#include "core/crypto.hpp"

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

}  // namespace nilvo::core
