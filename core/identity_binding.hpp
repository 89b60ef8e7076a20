#pragma once
// Identity binding of tag rooms: a peer signs (room token, certificate fingerprint, SAS
// ephemeral public key) with the Ed25519 key of the active account's identity seed; the
// public key and signature travel as `idk` and `idsig` (standard base64) in its offer or
// answer. Outside tag rooms (tokens beginning "t#") nothing is signed or checked.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::core {

// The fixed 17-byte label that opens every binding message.
inline constexpr std::string_view kIdentityBindingLabel = "nilvo-id-binding1";
static_assert(kIdentityBindingLabel.size() == 17);

inline constexpr std::string_view kIdentityBindingInvalidText =
    "peer identity binding invalid \xE2\x80\x94 possible impersonation; aborting";

using EphemeralKey = std::array<std::uint8_t, 32>;

// label | u32 a | room | u32 f | fingerprint | u32 32 | key (lengths big-endian).
std::string identity_binding_message(std::string_view room, std::string_view fingerprint,
                                     const EphemeralKey& ephemeral_key);

// The two fields an offer or answer carries; empty when there is no binding.
struct IdentityFields {
  std::string idk;
  std::string idsig;
};

template <class T>
concept HasIdentityFields = requires(T& t) {
  { t.idk } -> std::convertible_to<std::string&>;
  { t.idsig } -> std::convertible_to<std::string&>;
};

// Sets both fields, or leaves them unchanged (no tag room, no seed, invalid fingerprint).
void sign_identity_binding(IdentityFields& own, std::string_view room,
                           std::string_view own_fingerprint, const EphemeralKey& own_key);

// No binding: nullopt. Verified: the peer's `idk` as received. Otherwise the error text.
std::expected<std::optional<std::string>, std::string> verify_identity_binding(
    const IdentityFields& peer, std::string_view room, std::string_view peer_fingerprint,
    const EphemeralKey& peer_key);

// The same for any offer/answer type with `idk` and `idsig` text members.
template <HasIdentityFields Offer>
  requires(!std::same_as<Offer, IdentityFields>)
void sign_identity_binding(Offer& own, std::string_view room, std::string_view own_fingerprint,
                           const EphemeralKey& own_key) {
  IdentityFields fields{own.idk, own.idsig};
  sign_identity_binding(fields, room, own_fingerprint, own_key);
  own.idk = std::move(fields.idk);
  own.idsig = std::move(fields.idsig);
}

template <HasIdentityFields Offer>
  requires(!std::same_as<Offer, IdentityFields>)
std::expected<std::optional<std::string>, std::string> verify_identity_binding(
    const Offer& peer, std::string_view room, std::string_view peer_fingerprint,
    const EphemeralKey& peer_key) {
  return verify_identity_binding(IdentityFields{peer.idk, peer.idsig}, room, peer_fingerprint,
                                 peer_key);
}

}  // namespace nilvo::core
