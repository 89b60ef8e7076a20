#include "agent/lan/lan_datagram.hpp"

#include <chrono>
#include <cmath>
#include <map>

#include "core/crypto.hpp"
#include "core/env.hpp"
#include "runtime/clock.hpp"

namespace nilvo::agent {

bool lan_code_is_strong(std::string_view code) {
  // Characters are Unicode scalar values: a character starts at every byte that is not a
  // UTF-8 continuation byte.
  std::map<std::string_view, std::size_t> counts;
  std::size_t n = 0;
  for (std::size_t i = 0; i < code.size();) {
    std::size_t j = i + 1;
    while (j < code.size() && (static_cast<std::uint8_t>(code[j]) & 0xC0) == 0x80) ++j;
    ++counts[code.substr(i, j - i)];
    ++n;
    i = j;
  }
  if (n < 26) return false;
  double h = 0.0;
  for (const auto& [ch, k] : counts) {
    const double p = static_cast<double>(k) / static_cast<double>(n);
    h -= p * std::log2(p);
  }
  return static_cast<double>(n) * h >= 60.0;
}

LanKey lan_key_from_code(std::string_view code) {
  std::array<std::uint8_t, 4 + kLanKeyLabel.size()> salt_input{};
  static_assert(kLanKeyLabel.size() == 12);
  salt_input[3] = static_cast<std::uint8_t>(kLanKeyLabel.size());
  for (std::size_t i = 0; i < kLanKeyLabel.size(); ++i) {
    salt_input[4 + i] = static_cast<std::uint8_t>(kLanKeyLabel[i]);
  }
  const auto salt = core::sha256(core::ByteView(salt_input));
  auto derived = core::pbkdf2_hmac_sha256(core::as_bytes(code), salt, kLanKeyIterations, 32);
  LanKey key{};
  // Cannot fail with these parameters (iterations and length are non-zero).
  if (derived && derived->size() == key.size()) {
    std::copy(derived->begin(), derived->end(), key.begin());
    core::secure_zero(*derived);
  }
  return key;
}

std::uint64_t current_window() { return runtime::unix_now() / kLanWindowSeconds; }

std::vector<std::uint8_t> lan_datagram_build(const LanKey& key, const LanDatagram& d) {
  const std::string_view fp = std::string_view(d.fingerprint).substr(0, kLanTextMax);
  const std::string_view adv = std::string_view(d.advertise).substr(0, kLanTextMax);
  std::vector<std::uint8_t> out;
  out.reserve(kLanDatagramMin + fp.size() + adv.size());
  out.insert(out.end(), kLanMagic.begin(), kLanMagic.end());
  out.push_back(kLanFormatVersion);
  out.push_back(d.role);
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(d.window >> shift));
  }
  out.push_back(d.min_rev);
  out.push_back(d.max_rev);
  out.push_back(static_cast<std::uint8_t>(fp.size()));
  out.insert(out.end(), fp.begin(), fp.end());
  out.push_back(static_cast<std::uint8_t>(adv.size()));
  out.insert(out.end(), adv.begin(), adv.end());
  const auto tag = core::hmac_sha256(key, out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

std::optional<LanDatagram> lan_datagram_parse(const LanKey& key, std::span<const std::uint8_t> bytes,
                                              std::uint64_t now_window) {
  const std::size_t len = bytes.size();
  if (len < kLanDatagramMin) return std::nullopt;
  if (!std::equal(kLanMagic.begin(), kLanMagic.end(), bytes.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return std::nullopt;
  }
  if (bytes[4] != kLanFormatVersion) return std::nullopt;
  const std::size_t l1 = bytes[16];
  if (17 + l1 >= len) return std::nullopt;
  const std::size_t l2 = bytes[17 + l1];
  const std::size_t body = 18 + l1 + l2;
  if (body + kLanTagLen > len) return std::nullopt;
  const auto tag = core::hmac_sha256(key, bytes.first(body));
  if (!core::constant_time_equal(tag, bytes.subspan(body, kLanTagLen))) return std::nullopt;

  LanDatagram d;
  for (std::size_t i = 6; i < 14; ++i) d.window = (d.window << 8) | bytes[i];
  const std::uint64_t diff = d.window > now_window ? d.window - now_window : now_window - d.window;
  if (diff >= kLanWindowTolerance) return std::nullopt;
  d.role = bytes[5];
  d.min_rev = bytes[14];
  d.max_rev = bytes[15];
  d.fingerprint = core::to_string(bytes.subspan(17, l1));
  d.advertise = core::to_string(bytes.subspan(18 + l1, l2));
  if (!core::env::valid_utf8(d.fingerprint) || !core::env::valid_utf8(d.advertise)) {
    return std::nullopt;
  }
  return d;
}

}  // namespace nilvo::agent
