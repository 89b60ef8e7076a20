#pragma once
// The NAT layer's settings: every environment variable of nat/, read here and nowhere else.
//
//   variable                     meaning                                     default   read
//   NILVO_ICE_DISCONNECTED_MS    ICE disconnected time-out (parse_ms_setting  5 s       each connect
//                                in nat/candidates.hpp; 0: the agent's own)
//   NILVO_ICE_FAILED_MS          ICE failed time-out (same rule)             13 s      each connect
//   NILVO_FORCE_RELAY_FALLBACK   present (any value, even empty): no         off       each connect
//                                connectivity check, straight to the hub
//                                relay fall-back
//   NILVO_TURN_URL               TURN servers, comma-separated (ASCII-       none      each call
//                                trimmed pieces)
//   NILVO_TURN_SECRET            shared secret for one-hour credentials      none      each call
//                                (ASCII-trimmed, not blank)

#include "nat/turn_credentials.hpp"

#include <chrono>
#include <optional>
#include <vector>

namespace nilvo::nat {

// The two ICE time-outs, read now.
struct IceTimeouts {
  std::optional<std::chrono::milliseconds> disconnected;
  std::optional<std::chrono::milliseconds> failed;
};
IceTimeouts ice_timeouts();
// NILVO_FORCE_RELAY_FALLBACK present.
bool force_relay_fallback();
// client_turn_servers() from NILVO_TURN_URL and NILVO_TURN_SECRET, at the current time; empty
// when either is missing.
std::vector<TurnServer> client_turn_servers_from_env();

}  // namespace nilvo::nat
