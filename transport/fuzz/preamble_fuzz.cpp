// Link and relay preambles, the first bytes of every link and relay connection. The link
// checks run against a token from the input or the preamble's own token (to reach the kind
// rules); accepted preambles and relay preambles read back from their encoded form.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/fuzz/fuzz_check.hpp"
#include "transport/preamble.hpp"

namespace {

using nilvo::fuzz::check;

using namespace nilvo::transport;

template <std::size_t N>
std::array<std::uint8_t, N> take(FuzzedDataProvider& in) {
  std::array<std::uint8_t, N> out{};
  const auto bytes = in.ConsumeBytes<std::uint8_t>(N);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool own_token = in.ConsumeBool();
  const auto expected = take<32>(in);
  const auto link = take<kLinkPreambleLen>(in);
  const auto relay = take<kRelayPreambleLen>(in);

  SessionToken token = expected;
  if (own_token) std::copy(link.begin() + 8, link.end(), token.begin());
  auto info = check_link_preamble(link, token);
  if (info) {
    check(std::memcmp(link.data(), "NLVO", 4) == 0 && link[4] == kPreambleVersion);
    check(std::equal(token.begin(), token.end(), link.begin() + 8));
    const std::uint16_t slot = static_cast<std::uint16_t>(link[6] << 8 | link[7]);
    check(info->kind == link[5] && info->slot == slot);
    const LinkConnKind conn = link[5] != 0 ? LinkConnKind::Uni
                              : slot == 0  ? LinkConnKind::Control
                                           : LinkConnKind::Data;
    check(info->conn == conn);
    check(LinkPreamble{info->kind, info->slot, token}.encode() == link);
  } else {
    const std::string& e = info.error();
    check(e == "bad preamble magic" || e == "unsupported preamble version" ||
          e == "preamble token mismatch");
  }
  // Any kind, slot and token makes a preamble that passes with its own token.
  LinkPreamble made{link[5], static_cast<std::uint16_t>(link[6] << 8 | link[7]), expected};
  auto back = check_link_preamble(made.encode(), expected);
  check(back && back->kind == made.kind && back->slot == made.slot);

  auto parsed = RelayPreamble::parse(relay);
  if (parsed) {
    check(parsed->encode() == relay);
  } else {
    check(std::memcmp(relay.data(), "NLVR", 4) != 0 || relay[4] != kPreambleVersion || relay[5] > 1);
  }
  return 0;
}
