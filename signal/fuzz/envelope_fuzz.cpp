// One text frame from the hub or a client: the envelope reader, the reader's dispatch, and
// the payload reader of the envelope's type. Decoded envelopes and payload records are written
// again with their encoders and must read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/fuzz/fuzz_check.hpp"
#include "signal/message.hpp"
#include "signal/notices.hpp"
#include "signal/offer.hpp"
#include "signal/reader.hpp"
#include "signal/tag_event.hpp"

namespace {

using nilvo::fuzz::check;

using namespace nilvo::signal;
using Json = nlohmann::json;

// decode(encode(decode(p))) == decode(p) for a payload reader and its writer.
template <class Decode, class Encode>
void payload_round_trip(const Json& payload, Decode decode, Encode encode) {
  // Input the reader refuses is a normal outcome, so only accepted payloads are held to the round
  // trip. Records are compared, not JSON, because the writer drops defaults: a stats payload
  // {"files":0} is written back as {"bytes":0}, yet both read as the same Stats.
  auto first = decode(payload);
  if (!first) return;
  auto again = decode(encode(*first));
  check(again.has_value() && *again == *first);
}

// An envelope without a payload has nothing to read. PeerJoined, Bye and TagSub fall to the
// default case and get no payload check.
void payloads(const Envelope& env) {
  if (!env.payload) return;
  const Json& p = *env.payload;
  switch (env.type) {
    case MsgType::Join: payload_round_trip(p, decode_join, join_payload); break;
    case MsgType::Offer:
    case MsgType::Answer: payload_round_trip(p, decode_offer_payload, offer_payload); break;
    case MsgType::Candidate: payload_round_trip(p, decode_candidate, candidate_payload); break;
    case MsgType::Fingerprint: payload_round_trip(p, decode_fingerprint, fingerprint_payload); break;
    case MsgType::Assign: payload_round_trip(p, decode_assign, assign_payload); break;
    case MsgType::Turn: payload_round_trip(p, decode_turn, turn_payload); break;
    case MsgType::SasCommit: payload_round_trip(p, decode_sas_commit, sas_commit_payload); break;
    // The same payload also goes to the rung reader, which otherwise sees only elements of
    // "rungs". Its members are all optional, so an object such as {"bytes":5} reads as an empty
    // outcome.
    case MsgType::Stats:
      payload_round_trip(p, decode_stats, stats_payload);
      payload_round_trip(p, decode_rung_outcome, rung_outcome_payload);
      break;
    case MsgType::Limits: payload_round_trip(p, read_limits, encode_limits); break;
    case MsgType::RelayData: payload_round_trip(p, read_relay_data, relay_data_payload); break;
    case MsgType::TagEvent:
      payload_round_trip(p, read_tag_event, tag_event_payload);
      // A second trip goes through the whole text frame, not just the payload object. An event
      // that the frame writer refuses is skipped.
      if (auto event = read_tag_event(p)) {
        if (auto text = encode_tag_event(*event)) {
          auto back = decode_envelope(*text);
          check(back && back->type == MsgType::TagEvent && back->payload &&
                read_tag_event(*back->payload) == event);
        }
      }
      break;
    case MsgType::Error:
      if (auto e = read_signal_error(p)) {
        // The writer takes no error code from the record, so the value read back is compared with
        // kUpgradeRequired and not with e->code.
        auto frame = decode_envelope(encode_signal_error(env.code, e->message, e->min_app, e->update_url));
        check(frame && frame->type == MsgType::Error && frame->code == env.code && frame->payload);
        auto back = read_signal_error(*frame->payload);
        check(back && back->message == e->message && back->code == kUpgradeRequired &&
              back->min_app == e->min_app && back->update_url == e->update_url);
      }
      break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Fresh slots for each input keep one run from influencing the next. Dispatch gets the raw text,
  // including text that decode_envelope refuses below.
  ConnectionSlots slots;
  (void)dispatch_text(text, slots);
  auto env = decode_envelope(text);
  if (!env) return 0;
  auto written = encode_envelope(*env);
  check(written.has_value());
  auto back = decode_envelope(*written);
  // Values are compared since the first text may hold white space, skipped members or nulls that
  // the writer leaves out.
  check(back.has_value() && *back == *env);
  payloads(*env);
  return 0;
}
