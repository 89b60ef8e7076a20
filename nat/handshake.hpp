#pragma once
// The rendezvous handshake: SAS commitments, then offer and answer with certificate fingerprints
// and ephemeral X25519 keys, the peer's checks, and the 8-digit SAS both users compare.
//
// The commitment to the ephemeral key goes out before the key itself, so that nobody in the
// middle can choose keys after seeing the peers'. Two flavours: the ICE flavour (errors begin
// "connect: ", one offer send, 15 s deadlines) and the relay flavour (errors begin "relay: ",
// re-sends every second, up to 15 ticks).
//
// While the peer's commitment is awaited, the own one also goes out again each time a peer joins
// the room (`peer_joined`, said by the signalling pump; may be null): the hub can pair this side
// with a member that is just leaving (a receiver that ended its session a moment ago) and then with
// the one that replaces it, which waits for a commitment that went to the first.

#include "nat/relay.hpp"
#include "runtime/oneshot.hpp"
#include "signal/client.hpp"
#include "signal/offer.hpp"
#include "transport/sasdh.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::nat {

// What the session set-up knows of the SAS exchange before connect starts.
struct SasContext {
  std::optional<std::string> phase;          // sent in the sasCommit message
  std::uint32_t epoch = 0;                   // sent with the phase
  std::optional<SasCommitBytes> peer_commit; // the peer's commitment, when it came earlier
  std::optional<signal::RouteOffer> offer;   // what this side takes, sent with the commitment
  // Judges each commitment of the peer before the handshake goes on (empty: each is taken):
  // a refusal ends the handshake with its text before the offer goes out; a commitment to wait
  // past is passed over, and the next one awaited within the same deadline.
  signal::CommitJudge judge;
};

enum class HandshakeFlavour { Ice, Relay };

// The own offer fields the handshake does not make itself.
struct OwnOfferFields {
  std::string ufrag;  // ICE flavour: the agent's local credentials
  std::string pwd;
  std::uint16_t mc_udp_port = 0;  // ICE flavour only
  std::uint8_t mc_paths = 0;      // ICE flavour only
  bool require_verify = false;
  bool mobile = false;
};

struct HandshakeResult {
  signal::Offer peer_offer;
  std::string peer_fingerprint;  // normalised, 64 lowercase hex digits
  transport::SasKey peer_key{};
  std::string sas;               // 8 digits
  std::optional<std::string> peer_identity;
  // The judge's verdict on the peer's commitment (all legs open when none was asked for).
  signal::CommitVerdict verdict;
};

// Timing of the waits (tests shorten them); the defaults are the protocol's.
struct HandshakeTiming {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds deadline{15000};  // ICE flavour deadlines
  unsigned relay_ticks = 15;                  // relay flavour: the tick that gives up
};

boost::asio::awaitable<std::expected<HandshakeResult, std::string>> offer_handshake(
    HandshakeFlavour flavour, const signal::SignalSender& sender, signal::Role role,
    std::string_view own_fingerprint, const SasContext& sas_context, OwnOfferFields own,
    runtime::Receiver<signal::event::SasCommit>& commits,
    runtime::OneshotReceiver<signal::Offer>& offer_slot, PeerJoinAnswer* peer_joined,
    HandshakeTiming timing = {});

// None when the peer's minimum revision is below 2, else the version-mismatch text.
std::optional<std::string> check_wire_rev(std::uint32_t peer_wire_rev, std::uint32_t peer_wire_min);
// A forced transport must match on both peers: the text that ends a connect whose peer's offer
// or answer shows the other one (`peer_https`: the peer is on HTTPS over TCP, this side on
// QUIC; otherwise the reverse). No retry mends it, and no other route of this side would.
std::string forced_transport_mismatch(bool peer_https);
bool is_forced_transport_mismatch(std::string_view text);
// The words every text holds that says the two sides' route settings leave no route open to
// both (agent/base/routes.hpp builds them).
inline constexpr std::string_view kNoRouteOpen = "no route is open to both";
// --force-turn with no TURN server known: refused before a candidate goes out, since the
// transfer would otherwise go direct.
std::string no_turn_server_error();
// A refusal that no retry and no other route mends: forced transports apart, no route open to
// both, --force-turn without a TURN server. It ends a ladder at once, and the transfer.
bool is_route_refusal(std::string_view text);
// Sets `epk` to the padded base64 of `key` (44 characters).
void set_offer_epk(signal::Offer& offer, const std::array<std::uint8_t, 32>& key);
// 32 bytes from strict padded canonical base64; none otherwise.
std::optional<std::array<std::uint8_t, 32>> decode_b64_32(std::string_view text);

}  // namespace nilvo::nat
