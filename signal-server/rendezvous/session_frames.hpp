#pragma once
// Ready-made texts of the hub's session loop, the relay-data gate, labels and identifiers.

#include "signal-server/rendezvous/outbox.hpp"
#include "signal/notices.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nilvo::signal_server {

struct HubState;

// {"type":"error","code":<code>,"payload":{"message":<message>}}
using signal::error_frame;
// {"type":"assign","code":<code>,"payload":{"room":<room>}}
std::string assign_frame(std::string_view code, std::string_view room);
// {"type":"peerJoined","code":<code>}
std::string peer_joined_frame(std::string_view code);
// {"type":"bye","code":<code>}
std::string bye_frame(std::string_view code);
// The refusal of a session beyond the connection limits (and of one closed to make room).
inline std::string busy_frame() { return error_frame("", "server busy: connection limit reached"); }

// `code` + "#" + 32 lowercase hex digits of 16 fresh random bytes.
std::string sub_room_code(std::string_view code);
// 32 lowercase hex digits of 16 fresh random bytes.
std::string random_hex_id();
// Exactly padded standard base64 of a 32-byte value (43 alphabet characters and one "=").
bool valid_pubkey_b64(std::string_view text);
// The longest prefix of at most `max` bytes ending on a UTF-8 character boundary.
std::string truncate_utf8(std::string_view text, std::size_t max);
inline std::string truncate_label(std::string_view text) { return truncate_utf8(text, 32); }

// The per-session bucket of relayed bytes.
struct RelayGate {
  double tokens = 0.0;
  std::chrono::steady_clock::time_point refilled_at = runtime::now();
  bool told = false;
};

// True: forward the relayed message (cost in bytes). Refusals put their error frame on
// `outbox` ("data relay disabled" once per session; "relay rate limit exceeded" each time).
bool relay_data_gate(HubState& hub, std::string_view code, std::uint64_t session_id,
                     std::uint64_t cost, RelayGate& gate, const SessionOutbox& outbox,
                     std::chrono::steady_clock::time_point now = runtime::now());

}  // namespace nilvo::signal_server
