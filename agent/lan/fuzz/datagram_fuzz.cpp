// LAN discovery datagrams from anyone on the network. The input is read twice: as the datagram
// itself, and as a datagram body that gets a correct tag under the session's key (so the fields
// behind the tag are reached), and its advertised addresses are read. A datagram that parses
// must be rebuilt byte for byte, and parse(build(d)) must give d back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "agent/lan/lan_datagram.hpp"
#include "agent/lan/lan_session.hpp"
#include "core/crypto.hpp"

using namespace nilvo::agent;

namespace {

// A fixed key: deriving one from a room code costs 200000 rounds.
LanKey test_key() {
  LanKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x30 + i);
  return k;
}

constexpr std::uint64_t kNow = 58'000'000;

void check(const LanKey& key, std::span<const std::uint8_t> bytes) {
  auto d = lan_datagram_parse(key, bytes, kNow);
  if (!d) return;
  // The listener's addresses, as the dialing side reads them.
  if (parse_lan_advertise(d->advertise).size() > d->advertise.size()) std::abort();
  const auto built = lan_datagram_build(key, *d);
  // Bytes after the tag are ignored; everything before must come back.
  if (built.size() > bytes.size() || !std::equal(built.begin(), built.end(), bytes.begin())) std::abort();
  auto again = lan_datagram_parse(key, built, kNow);
  if (!again || !(*again == *d)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LanKey key = test_key();
  const std::span<const std::uint8_t> raw(data, size);
  check(key, raw);

  // The input as a body: magic and version put in place, the window near ours, the tag appended
  // (after the body the length bytes claim, or after the whole input when they claim too much).
  if (size < 18) return 0;
  std::vector<std::uint8_t> body(data, data + size);
  std::copy(kLanMagic.begin(), kLanMagic.end(), body.begin());
  body[4] = kLanFormatVersion;
  const std::uint64_t window = kNow - 2 + body[6] % 5;
  for (int i = 0; i < 8; ++i) body[6 + i] = static_cast<std::uint8_t>(window >> (56 - 8 * i));
  std::size_t end = body.size();
  const std::size_t l1 = body[16];
  if (17 + l1 < body.size()) end = std::min(end, 18 + l1 + body[17 + l1]);
  std::vector<std::uint8_t> dg(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(end));
  const auto tag = nilvo::core::hmac_sha256(key, dg);
  dg.insert(dg.end(), tag.begin(), tag.end());
  dg.insert(dg.end(), body.begin() + static_cast<std::ptrdiff_t>(end), body.end());
  check(key, dg);
  // Cut anywhere, it must still be handled.
  if (dg.size() > 1) check(key, std::span(dg).first(dg.size() - 1 - body[5] % (dg.size() - 1)));
  return 0;
}
