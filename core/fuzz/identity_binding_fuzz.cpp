// The peer's identity binding fields (`idk`, `idsig`) from an offer or answer, checked against
// input-chosen room tokens, fingerprints and ephemeral keys; and the signer's own binding, made
// with a fixed identity seed, which must verify with the same values and fail with any other
// fingerprint.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/fuzz/fuzz_check.hpp"
#include "core/identity.hpp"
#include "core/identity_binding.hpp"

namespace {

using nilvo::fuzz::check;

using namespace nilvo::core;

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool seeded = [] {
    IdentitySeed seed{};
    seed.fill(0x42);
    set_identity_seed(seed);
    return true;
  }();
  (void)seeded;
  FuzzedDataProvider in(data, size);
  EphemeralKey key{};
  for (auto& b : key) b = in.ConsumeIntegral<std::uint8_t>();
  const bool tag_room = in.ConsumeBool();
  std::string room = in.ConsumeRandomLengthString(64);
  if (tag_room) room = "t#" + room;
  if (in.ConsumeBool()) {
    // A peer's fields as received.
    IdentityFields peer;
    peer.idk = in.ConsumeRandomLengthString(96);
    peer.idsig = in.ConsumeRandomLengthString(128);
    const std::string fingerprint = in.ConsumeRemainingBytesAsString();
    auto r = verify_identity_binding(peer, room, fingerprint, key);
    if (!tag_room && !room.starts_with("t#")) check(r && !*r);
    if (r && *r) check(**r == peer.idk);
    if (!r) check(r.error() == kIdentityBindingInvalidText);
    return 0;
  }
  // Our own binding over a valid fingerprint, written with separators and upper case.
  const std::string digest = in.ConsumeBytesAsString(32);
  if (digest.size() != 32) return 0;
  const std::string fingerprint = hex(digest);
  std::string written;
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    if (i > 0 && i % 2 == 0) written.push_back(':');
    const char c = fingerprint[i];
    written.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  IdentityFields own;
  sign_identity_binding(own, room, written, key);
  if (!room.starts_with("t#")) {
    check(own.idk.empty() && own.idsig.empty());
    return 0;
  }
  check(own.idk.size() == 44 && own.idsig.size() == 88);
  auto ok = verify_identity_binding(own, room, fingerprint, key);
  check(ok && *ok && **ok == own.idk);
  std::string other = fingerprint;
  other[in.ConsumeIntegralInRange<std::size_t>(0, 63)] ^= 1;
  check(!verify_identity_binding(own, room, other, key));
  return 0;
}
