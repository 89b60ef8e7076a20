// Control-stream message bodies: the first byte picks the reader, the rest is the body. Every
// reader must answer with a value or an error; a value written back must read as the same value.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "agent/control/messages.hpp"

namespace {

using namespace nilvo::agent;

// Checks that a reader and its writer agree, by reading, writing, reading and writing again. The
// original body is not compared with the written text, since it may hold white space, unknown
// members or another field order.
template <class T, class Read, class Write>
void round_trip(std::string_view body, Read read, Write write) {
  auto first = read(body);
  if (!first) return;
  const auto text = write(*first);
  auto second = read(text);
  if (!second || !(*second == *first)) std::abort();
  // Equal values must also give identical text, so the writer's output is a fixed point.
  if (write(*second) != text) std::abort();
}

// Needs its own check because writing loses an all-zero bitmap: two zero bytes are written as null
// and come back as an empty vector, which a plain comparison would call a mismatch.
void resume_round_trip(std::string_view body) {
  auto first = resume_state_from_json(body);
  if (!first) return;
  auto second = resume_state_from_json(write_resume_state(first->have_bitmap));
  if (!second) std::abort();
  bool any = false;
  for (auto b : first->have_bitmap) any = any || b != 0;
  // A bitmap without a set bit is written as null and reads back as nothing held.
  if (any ? !(second->have_bitmap == first->have_bitmap) : !second->have_bitmap.empty()) std::abort();
}

// The binary layout has one encoding for each value, so an accepted body must be rebuilt byte for
// byte.
void cv_round_trip(std::span<const std::uint8_t> body) {
  auto first = cv_layer_from_bytes(body);
  if (!first) return;
  const auto bytes = write_cv_layer(first->file_index, first->cvs);
  if (!std::equal(bytes.begin(), bytes.end(), body.begin(), body.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no reader to pick.
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  const std::string_view text = body_text(body);
  // The remainder runs from 0 to 11, so 11 is the one that reaches default: a first byte of 23
  // lands there, 24 is back at case 0.
  switch (data[0] % 12) {
    case 0: round_trip<FileManifest>(text, file_manifest_from_json, write_file_manifest); break;
    case 1: round_trip<Catalog>(text, catalog_from_json, write_catalog); break;
    case 2: round_trip<Select>(text, select_from_json, write_select); break;
    case 3: round_trip<Hello>(text, hello_from_json, write_hello); break;
    case 4: resume_round_trip(text); break;
    case 5: round_trip<Ack>(text, ack_from_json, write_ack); break;
    case 6: round_trip<Done>(text, peer_reply_from_json, write_done); break;
    case 7: round_trip<FecNack>(text, fec_nack_from_json, write_fec_nack); break;
    case 8: round_trip<SpeedTest>(text, speed_test_from_json, write_speed_test); break;
    case 9: round_trip<PeerInfo>(text, peer_info_from_json, write_peer_info); break;
    case 10: cv_round_trip(body); break;
    default: {
      (void)is_ip_address_text(text);
      (void)read_peer_error(text);
      // ProtoError is compared member by member, on code and message.
      if (auto e = proto_error_from_json(text)) {
        auto again = proto_error_from_json(write_proto_error(*e));
        if (!again || again->code != e->code || again->message != e->message) std::abort();
      }
      break;
    }
  }
  return 0;
}
