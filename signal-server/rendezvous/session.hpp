#pragma once
// The hub's rendezvous session: one task per admitted `/ws` connection (with a writer task
// beside it), from admission by connection counts through joins, pairing, forwarding and relay
// data to the clean-up at its end.

#include "net/websocket.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::signal_server {

// What the `/ws` admission hands to the session.
struct SessionAdmission {
  HubHandle hub;
  boost::asio::ip::address client_addr;
  std::optional<std::string> user_sub;
  std::optional<std::string> username;
  std::optional<std::string> plan;  // plan name of a signed-in session
  std::optional<std::string> bearer_token;
  std::optional<std::string> country;
  std::optional<std::string> city;
};

inline constexpr double kControlBurst = 32.0;
inline constexpr double kControlRate = 16.0;

// ["tag", "chat"] when the tag service is configured, else empty.
std::vector<std::string> server_caps(bool tags_configured);

// The offer or answer text re-encoded with the sender's role and the lowest bit of the first
// byte of its 32-byte `epk` inverted; nullopt when the payload does not decode or has no such key.
std::optional<std::string> forward_offer(const signal::Envelope& envelope, signal::Role role);

boost::asio::awaitable<void> signal_session_loop(std::shared_ptr<net::WebSocketConn> ws,
                                                 SessionAdmission admission);

}  // namespace nilvo::signal_server
