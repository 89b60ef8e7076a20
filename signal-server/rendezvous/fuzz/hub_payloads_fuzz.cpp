// The hub's strict reading of a session's WebSocket text frames: the envelope's payload as `join`
// or `stats` (the two payloads the hub keeps). A payload that reads, written again by the
// protocol's writers into an envelope, must read as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/strict_json.hpp"
#include "signal-server/rendezvous/hub_payloads.hpp"
#include "signal/message.hpp"

using namespace nilvo;

namespace {

template <class T, class Decode, class Encode>
void round_trip(const core::JsonNode* payload, signal::MsgType type, Decode decode, Encode encode) {
  auto first = decode(payload);
  if (!first) return;
  signal::Envelope env;
  env.type = type;
  env.code = "room";
  env.payload = encode(*first);
  auto text = signal::encode_envelope(env);
  if (!text) std::abort();
  auto root = core::parse_json_strict(*text);
  if (!root) std::abort();
  auto second = decode(signal_server::envelope_payload(*root));
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto root = core::parse_json_strict(text);
  if (!root) return 0;
  (void)signal::decode_envelope(text);
  const core::JsonNode* payload = signal_server::envelope_payload(*root);
  round_trip<signal::Join>(payload, signal::MsgType::Join, signal_server::decode_join_payload, signal::join_payload);
  round_trip<signal::Stats>(payload, signal::MsgType::Stats, signal_server::decode_stats_payload,
                            signal::stats_payload);
  if (payload) {
    (void)signal_server::decode_role_value(*payload);
    (void)signal_server::decode_rung_list(*payload);
  }
  return 0;
}
