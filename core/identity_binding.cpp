#include "core/identity_binding.hpp"

#include <sodium.h>

#include "core/crypto.hpp"
#include "core/identity.hpp"
#include "core/tag.hpp"

namespace nilvo::core {

namespace {

void put_u32_be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Certificate fingerprint normalisation: drops blanks, tabs, line ends and ':', lower-cases
// A-F; valid when 64 lowercase hex digits remain.
std::optional<std::string> normalize_fingerprint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Filled in place: GCC 12 at -O2 takes the move of a grown string for a copy out of its
  // short buffer (-Warray-bounds).
  std::string out(64, '\0');
  std::size_t n = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':') continue;
    if (n == out.size()) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    out[n++] = c;
  }
  if (n != out.size()) return std::nullopt;
  for (char c : out) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

}  // namespace

std::string identity_binding_message(std::string_view room, std::string_view fingerprint,
                                     const EphemeralKey& ephemeral_key) {
  std::string msg(kIdentityBindingLabel);
  put_u32_be(msg, static_cast<std::uint32_t>(room.size()));
  msg += room;
  put_u32_be(msg, static_cast<std::uint32_t>(fingerprint.size()));
  msg += fingerprint;
  put_u32_be(msg, 32);
  msg.append(reinterpret_cast<const char*>(ephemeral_key.data()), ephemeral_key.size());
  return msg;
}

void sign_identity_binding(IdentityFields& own, std::string_view room,
                           std::string_view own_fingerprint, const EphemeralKey& own_key) {
  if (!is_tag_room(room)) return;
  auto seed = identity_seed();  // copied under the cell's read lock
  if (!seed) return;
  auto fingerprint = normalize_fingerprint(own_fingerprint);
  if (!fingerprint) {
    secure_zero(*seed);
    return;
  }
  auto public_key = ed25519_public_from_seed(*seed);
  auto signature =
      ed25519_sign(*seed, as_bytes(identity_binding_message(room, *fingerprint, own_key)));
  secure_zero(*seed);
  if (!public_key || !signature) return;
  own.idk = base64_encode(ByteView(*public_key));
  own.idsig = base64_encode(ByteView(*signature));
}

std::expected<std::optional<std::string>, std::string> verify_identity_binding(
    const IdentityFields& peer, std::string_view room, std::string_view peer_fingerprint,
    const EphemeralKey& peer_key) {
  if (!is_tag_room(room) || peer.idk.empty()) return std::optional<std::string>();
  const auto invalid = std::unexpected(std::string(kIdentityBindingInvalidText));
  if (sodium_init() < 0) return invalid;
  auto key = base64_decode(peer.idk);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return invalid;
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1) return invalid;  // on curve, not small order
  auto sig = base64_decode(peer.idsig);
  if (!sig || sig->size() != crypto_sign_BYTES) return invalid;
  const std::string msg = identity_binding_message(room, peer_fingerprint, peer_key);
  // Strict verification: canonical S, R and the key not of small order, R' == R byte for byte.
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(msg.data()),
                                  msg.size(), key->data()) != 0) {
    return invalid;
  }
  return std::optional<std::string>(peer.idk);
}

}  // namespace nilvo::core
