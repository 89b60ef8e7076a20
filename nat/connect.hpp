#pragma once
// Peer connection set-up: turns the signalling connection of a joined room into a datagram path
// to the peer, over which the caller runs QUIC through an IcePacketSocket (nat/socket.hpp).
//
// connect always runs the rendezvous handshake first (nat/handshake.hpp). Then, unless
// `relay_only`, it runs an ICE agent (UDP, STUN, TURN) within `ice_timeout`, racing it against
// the agent reporting failure; when ICE does not connect it falls back, if `relay_fallback`, to
// the hub's WebSocket relay (RelayChannel, nat/relay.hpp). With `relay_only` the relay is used
// at once.
//
// Settings (nat/settings.hpp): the ICE time-outs (NILVO_ICE_DISCONNECTED_MS, default 5 s,
// NILVO_ICE_FAILED_MS, default 13 s) and force_relay_fallback() (NILVO_FORCE_RELAY_FALLBACK
// present: no connectivity check, straight to the fall-back).
//
// Route of the result: (relayed, via_turn) = (false, false) direct ICE, (true, true) ICE
// through TURN, (true, false) the hub relay.

#include "nat/handshake.hpp"
#include "nat/relay.hpp"
#include "nat/socket.hpp"
#include "signal/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::nat {

struct TurnServer {
  std::string url;  // "turn:host[:port][?transport=udp|tcp]" or "turns:..."
  std::string username;
  std::string credential;
};

struct ConnectParams {
  signal::SignalClient signal;  // moved in; never given back
  std::chrono::milliseconds ice_timeout{20000};
  std::string fingerprint{};    // own certificate fingerprint, 64 lowercase hex digits
  std::string stun_url{};       // "stun:host[:port]"
  std::vector<TurnServer> turn_servers{};
  SasContext sas_context{};
  std::uint16_t mc_udp_port = 0;
  std::uint8_t mc_paths = 0;
  signal::Role role = signal::Role::Sender;
  bool relay_only = false;
  bool relay_fallback = false;
  bool force_turn = false;
  // This side stays off relays: no TURN candidates of its own, none of the peer's taken, and a
  // path that ICE finds through a relay all the same is refused.
  bool off_relays = false;
  bool require_verify = false;
  bool mobile = false;
  // Addresses the ICE agent takes host candidates from; empty (the normal case): every
  // interface it finds. Tests pin loopback or namespace addresses here.
  std::vector<boost::asio::ip::address> ice_local_addresses{};
};

struct ConnectOutcome {
  std::string peer_fingerprint;  // normalised, 64 lowercase hex digits
  std::string sas;               // 8 digits, leading zeros kept
  std::optional<std::string> peer_identity;  // verified idk (tag rooms)
  std::optional<boost::asio::ip::udp::endpoint> peer_addr;   // none when relayed
  std::optional<boost::asio::ip::udp::endpoint> local_addr;  // none when relayed
  DatagramPathPtr path;          // IceDatagramPath or RelayChannel
  ThrottledFlag throttled;       // set when the hub reports relay rate limiting
  std::uint16_t peer_mc_udp_port = 0;
  bool relayed = false;
  bool via_turn = false;
  bool peer_require_verify = false;
  bool peer_mobile = false;
  std::uint8_t peer_mc_paths = 0;
};

// What the handshake's judge says of the peer (signal::CommitVerdict) narrows the routes: ICE
// is not tried with a peer that takes none (nor with one whose offer carries no ICE
// credentials: it takes only the relay), and the relay fallback is not taken towards a peer
// that takes no relay.
//
// Errors: "ice stun url: ...", "ice agent: ...", "ice gather: ...", no_turn_server_error()
// (force_turn with no TURN server known, before anything but that is sent: the peer is told
// this side takes no route), "ICE connectivity failed and relay fallback is disabled", the
// handshake's texts, and the texts of failed sends ("signal: connection closed") unchanged.
boost::asio::awaitable<std::expected<ConnectOutcome, std::string>> connect(ConnectParams params);

}  // namespace nilvo::nat
