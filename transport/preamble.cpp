/*
 * Encodes and checks the fixed-size headers that open a link or relay connection, and counts the
 * slots that link headers carry. The two headers differ in magic and length, and the byte offsets
 * used by each encoder must match those in its checker.
 */
#include "transport/preamble.hpp"

#include <algorithm>
#include <cstring>

namespace nilvo::transport {

namespace {
constexpr std::array<std::uint8_t, 4> kLinkMagic = {'N', 'L', 'V', 'O'};
constexpr std::array<std::uint8_t, 4> kRelayMagic = {'N', 'L', 'V', 'R'};

bool token_equal(std::span<const std::uint8_t> a, const SessionToken& b) {
  std::uint8_t diff = 0;
  // There is no early exit: each byte pair is folded into diff, so the time taken does not tell
  // where the first mismatch lies. The span must hold at least 32 bytes.
  for (std::size_t i = 0; i < b.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

LinkPreambleBytes LinkPreamble::encode() const {
  LinkPreambleBytes out{};
  std::copy(kLinkMagic.begin(), kLinkMagic.end(), out.begin());
  out[4] = kPreambleVersion;
  out[5] = kind;
  // High byte first: slot 258 becomes the bytes 1 and 2.
  out[6] = static_cast<std::uint8_t>(slot >> 8);
  out[7] = static_cast<std::uint8_t>(slot);
  std::copy(token.begin(), token.end(), out.begin() + 8);
  return out;
}

std::expected<LinkPreambleInfo, std::string> check_link_preamble(
    std::span<const std::uint8_t, kLinkPreambleLen> bytes, const SessionToken& expected) {
  if (!std::equal(kLinkMagic.begin(), kLinkMagic.end(), bytes.begin()))
    return std::unexpected(std::string("bad preamble magic"));
  if (bytes[4] != kPreambleVersion)
    return std::unexpected(std::string("unsupported preamble version"));
  if (!token_equal(bytes.subspan(8, 32), expected))
    return std::unexpected(std::string("preamble token mismatch"));
  LinkPreambleInfo info;
  info.kind = bytes[5];
  info.slot = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  if (info.kind != kPreambleKindBi)
    info.conn = LinkConnKind::Uni;
  else
    info.conn = info.slot == 0 ? LinkConnKind::Control : LinkConnKind::Data;
  return info;
}

std::uint16_t next_data_slot(std::uint16_t& counter) {
  ++counter;
  // After 65535 the counter wraps to 0 and moves on to 1, since a bidirectional preamble with slot
  // 0 would be read as the control connection.
  if (counter == 0) ++counter;
  return counter;
}

// Returns the value before the increment, so a counter starting at 0 gives 0 first, where
// next_data_slot gives 1.
std::uint16_t next_uni_slot(std::uint16_t& counter) { return counter++; }

RelayPreambleBytes RelayPreamble::encode() const {
  RelayPreambleBytes out{};
  std::copy(kRelayMagic.begin(), kRelayMagic.end(), out.begin());
  out[4] = kPreambleVersion;
  out[5] = static_cast<std::uint8_t>(role);
  std::copy(token.begin(), token.end(), out.begin() + 6);
  return out;
}

std::optional<RelayPreamble> RelayPreamble::parse(
    std::span<const std::uint8_t, kRelayPreambleLen> bytes) {
  if (!std::equal(kRelayMagic.begin(), kRelayMagic.end(), bytes.begin())) return std::nullopt;
  if (bytes[4] != kPreambleVersion) return std::nullopt;
  // Checked before the cast so that role holds only a named enumerator.
  if (bytes[5] > 1) return std::nullopt;
  RelayPreamble p;
  p.role = static_cast<RelayRole>(bytes[5]);
  std::copy(bytes.begin() + 6, bytes.end(), p.token.begin());
  return p;
}

}  // namespace nilvo::transport
