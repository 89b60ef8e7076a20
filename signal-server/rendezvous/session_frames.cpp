#include "signal-server/rendezvous/session_frames.hpp"

#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "signal-server/rendezvous/registry.hpp"

#include <algorithm>

namespace nilvo::signal_server {

using core::json_quote;

std::string assign_frame(std::string_view code, std::string_view room) {
  return "{\"type\":\"assign\",\"code\":" + json_quote(code) + ",\"payload\":{\"room\":" +
         json_quote(room) + "}}";
}

std::string peer_joined_frame(std::string_view code) {
  return "{\"type\":\"peerJoined\",\"code\":" + json_quote(code) + "}";
}

std::string bye_frame(std::string_view code) {
  return "{\"type\":\"bye\",\"code\":" + json_quote(code) + "}";
}

std::string random_hex_id() {
  auto b = core::random_array<16>();
  return core::hex_encode(core::ByteView(b.data(), b.size()));
}

std::string sub_room_code(std::string_view code) {
  std::string out(code);
  out += '#';
  out += random_hex_id();
  return out;
}

bool valid_pubkey_b64(std::string_view t) {
  if (t.empty() || t.size() % 4 != 0) return false;
  std::size_t pads = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < t.size()) return false;
      ++pads;
    } else if (!alpha || pads > 0) {
      return false;
    }
  }
  return t.size() / 4 * 3 - pads == 32;
}

std::string truncate_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

bool relay_data_gate(HubState& hub, std::string_view code, std::uint64_t session_id,
                     std::uint64_t cost, RelayGate& gate, const SessionOutbox& outbox,
                     std::chrono::steady_clock::time_point now) {
  if (!hub.config.relay) {
    if (gate.told) return false;
    gate.told = true;
    outbox.put_text(error_frame(code, "data relay disabled"));
    return false;
  }
  if (!gate.told) {
    gate.told = true;
    note_session_activity(hub, session_id, "ws-relay", 0, {}, unix_now());
  }
  const std::int64_t rate = hub.config.relay_bytes_per_sec;
  if (rate <= 0) return true;
  double elapsed = now > gate.refilled_at ? std::chrono::duration<double>(now - gate.refilled_at).count() : 0.0;
  gate.tokens = std::min(gate.tokens + elapsed * static_cast<double>(rate), static_cast<double>(rate));
  gate.refilled_at = now;
  if (static_cast<double>(cost) <= gate.tokens) {
    gate.tokens -= static_cast<double>(cost);
    return true;
  }
  outbox.put_text(error_frame(code, "relay rate limit exceeded"));
  return false;
}

}  // namespace nilvo::signal_server
