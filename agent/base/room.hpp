#pragma once
// Room join: one signalling connection to the hub in one room, returned once the hub says the
// peer is present. Follows sub-room reassignments (at most two) and lets a receiver wait out a
// stale registration of its own code.

#include "agent/base/conn_config.hpp"
#include "signal/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nilvo::agent {

inline constexpr std::chrono::milliseconds kDefaultJoinPeerWait = std::chrono::seconds(20);
// The join's error when the whole wait passed without the peer.
inline constexpr std::string_view kPeerWaitTimedOut = "timed out waiting for peer";

// The open connection of a joined room and the room name it was joined under (the code, or the
// last sub-room the hub assigned). Dropping it closes the connection.
struct JoinedRoom {
  signal::SignalClient client;
  std::string room;
};

// Errors: signal_connect's text unchanged, "timed out waiting for peer", "signal closed before
// peer joined", "signal: {hub message}", "signal: too many sub-room reassignments".
// Reads config.peer_wait (absent: 20 s, and never past the end of an open config.peer_window;
// meeting the peer closes that window) and config.allow_fanout. role: 0 sender, 1 receiver.
boost::asio::awaitable<std::expected<JoinedRoom, std::string>> join_room(std::string hub_url,
                                                                        std::string code,
                                                                        ConnConfig config,
                                                                        std::uint8_t role);

}  // namespace nilvo::agent
