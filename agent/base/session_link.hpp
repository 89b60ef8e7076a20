#pragma once
// The result of a connect: one link to the peer with what the session and the SAS gate need
// to know about it.

#include "agent/base/hub_view.hpp"
#include "agent/base/rung.hpp"
#include "transport/link.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::agent {

struct SessionLink {
  std::string peer_fingerprint;              // 64 lowercase hex digits
  // This side's certificate on the link: one per receive or hosting road, so it tells one
  // session from another (the SAS gate remembers a confirmation for its session only).
  std::string own_fingerprint;
  std::string sas;                           // 8 digits
  std::vector<RungOutcome> rung_outcomes;    // one per rung tried; empty without a ladder
  std::optional<std::string> peer_identity;  // tag rooms, verified identity key only
  transport::LinkPtr link;
  // What the hub connection this link was made through received (its limits), for the
  // transfer that runs on it; without one, the account's plan alone.
  HubView hub = account_hub_view();
  // Set while the link runs when the hub's relay throttles it.
  std::shared_ptr<std::atomic<bool>> relay_limited = std::make_shared<std::atomic<bool>>(false);
  std::uint8_t role = 0;                     // 1 receiver (listener), 0 sender (dialer)
  bool relayed = false;
  bool multiconnect = false;
  bool peer_requires_verify = false;
  bool peer_mobile = false;
  bool lan = false;                          // found on the local network (LAN discovery)
  bool turn = false;                         // relayed QUIC: the relay was TURN
  std::uint8_t transport = 1;                // < 2 QUIC, 2 HTTPS
  std::uint8_t ipv6 = 2;                     // 1 IPv6 peer, 0 IPv4, 2 relayed / unknown
  // A direct QUIC link over the ICE path: the two addresses of the pair it took (its QUIC
  // connection sees only the packet socket's stand-ins); none when relayed or not known.
  std::optional<std::string> path_peer_ip{};
  std::optional<std::string> path_local_ip{};

  // The route this link used, for a later reconnect.
  LastRoute last_route() const {
    return LastRoute{transport, static_cast<std::uint8_t>(relayed ? 1 : 0)};
  }
};

// The reason the peer gave when it closed the link (an application close of its QUIC
// connection); none while it is open, when the peer gave none, or on a kind of link whose close
// carries no reason (HTTPS).
std::optional<std::string> peer_close_reason(const SessionLink& link);

// "quic-turn", "ws-relay", "https-relay", "quic-direct[-v6]", "https-direct[-v6]".
std::string route_label(const SessionLink& link);

// 1 for an IPv6 address outside ::ffff:0:0/96, 0 for IPv4 or IPv4-mapped, 2 without address.
std::uint8_t ipv6_flag(const std::optional<boost::asio::ip::address>& peer);

}  // namespace nilvo::agent
