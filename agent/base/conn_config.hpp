#pragma once
// The connection settings of one transfer session, as a front end hands them to
// connect_session (agent/session/connect.hpp), and the TURN servers they carry.

#include "transport/cert.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::agent {

// The local link certificate of one session (certificate, key, fingerprint).
using LinkCert = transport::LocalCert;

// One configured TURN server: the URL exactly as configured (trimmed) and its credentials.
struct TurnServer {
  std::string url;
  std::string username;
  std::string credential;
  bool operator==(const TurnServer&) const = default;
};

// One wait for the peer shared by every room join of a transfer, reconnects included. While it
// is open, a join (and the LAN discovery) waits at most until its end; a join that meets the
// peer closes it, so the next time the peer is missing the reconnecting runner opens a new one
// (agent/runner/connect_ladder.hpp). Any thread.
class PeerWaitWindow {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens the window until `end` unless it is open already.
  void open(Clock::time_point end);
  // The peer is there: the window closes.
  void peer_met();
  // The end of the open window; none while closed.
  std::optional<Clock::time_point> end() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> end_;
};

// Numbering is part of the records below (SessionLink::transport, last routes).
enum class TransportKind : std::uint8_t { Auto = 0, Quic = 1, Https = 2 };

struct ConnConfig {
  // Local addresses the user asked to bond (multiconnect); may be empty.
  std::vector<boost::asio::ip::address> interfaces;
  // Used as ICE servers when the hub sends no TURN settings.
  std::vector<TurnServer> turn_servers;
  // How long to wait for the peer; absent: 20 s in the room join, 30 s on the LAN route.
  std::optional<std::chrono::milliseconds> peer_wait;
  // The transfer's shared wait for the peer (see PeerWaitWindow); none: each wait is peer_wait.
  std::shared_ptr<PeerWaitWindow> peer_window;
  // Send-rate cap in bytes per second, 0 for none.
  std::uint64_t bandwidth_cap = 0;
  bool relay = false;         // force the relay path
  bool no_fallback = false;   // never fall back to a relay
  bool multiconnect = false;  // bond several local interfaces
  bool allow_fanout = false;  // several receivers on one code ("allowFanout" in the join)
  bool force_turn = false;    // ICE gathers only TURN relay candidates
  // Stay off every relay (the paranoid security profile; connect_session sets it from the
  // process-wide profile): no TURN, no hub relay; --relay and --force-turn are refused.
  bool off_relays = false;
  bool lan = false;           // LAN discovery instead of the hub
  bool mobile = false;        // this side runs on a mobile device
  TransportKind transport = TransportKind::Auto;
  // The cipher preference of this transfer's links; none: the process-wide preference.
  std::optional<transport::CipherPref> cipher;
  // Called when the hub has taken this side into the room (the room join's signalling
  // connection is up, the peer not yet there), on the joining task; may be empty.
  std::function<void()> in_room;
  // Called when the hub refuses a receiver's join because another receiver holds the code
  // ("signal: this code is already in use": the sender takes one receiver at a time), with that
  // text, once per join; the join goes on asking until its wait ends. May be empty.
  std::function<void(const std::string&)> refused;
};

// `wait`, no longer than what is left of `window` while it is open (0 once it has run out).
std::chrono::milliseconds bounded_peer_wait(std::chrono::milliseconds wait, const PeerWaitWindow* window);
// The wait of one room join or LAN discovery: peer_wait (else `fallback`), bounded so.
inline std::chrono::milliseconds bounded_peer_wait(const ConnConfig& config, std::chrono::milliseconds fallback) {
  return bounded_peer_wait(config.peer_wait.value_or(fallback), config.peer_window.get());
}

// Megabits per second -> bytes per second (x 1,000,000 / 8, saturating).
std::uint64_t bandwidth_cap_from_mbps(std::uint64_t mbps);

}  // namespace nilvo::agent
