#pragma once
// The QUIC link of a joined room: NAT traversal (ICE direct or through TURN, or the hub's
// WebSocket relay) yields a datagram path, our QUIC engine runs over it through a PathSocket,
// the receiver accepts and the sender dials with TLS pinned to the peer's fingerprint. A
// direct path may grow extra subflows (direct upgrade or multiconnect) in the background.
//
// Settings (agent/base/settings.hpp, read at every call): direct_upgrade_allowed(),
// mc_udp_port_from_env() (the extra-subflow port, 0 = any), stun_url_from_env().

#include "agent/base/conn_config.hpp"
#include "agent/base/room.hpp"
#include "agent/base/rung.hpp"
#include "agent/base/session_link.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace nilvo::agent {

struct QuicConnectTimings {
  std::chrono::milliseconds ice_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds accept_limit = std::chrono::seconds(30);
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(30);
  std::chrono::milliseconds lane_wait = std::chrono::seconds(1);
  // Host-candidate addresses for the ICE agent; empty (normal): every interface. Tests pin
  // loopback or namespace addresses here.
  std::vector<boost::asio::ip::address> ice_local_addresses;
};

// role 1 accepts, 0 dials. Errors: nat::connect's texts unchanged, the TLS/QUIC configuration
// texts, "quic: timed out waiting for the peer to dial (it may have failed its own connect)",
// "quic: no incoming", "quic: the peer's handshake timed out", "quic accept: ...",
// "quic dial: ...", "internal: QUIC connect produced no committed SAS".
boost::asio::awaitable<std::expected<SessionLink, std::string>> quic_connect(
    JoinedRoom joined, ConnConfig config, const LinkCert& cert, PhaseBlock phase,
    std::uint8_t role, QuicConnectTimings timings = {});

}  // namespace nilvo::agent
