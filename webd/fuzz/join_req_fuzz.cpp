// The join request on arbitrary bytes: the body as JoinReq, then the room-code rule on its code
// and the connection settings from its interface list. Every outcome is a record or a refusal
// with one of the fixed statuses; an accepted code keeps to the rule's bytes and lengths.
#include "core/code.hpp"
#include "webd/transfers/join_route.hpp"
#include "webd/transfers/transfer_requests.hpp"
#include "webd/shell/json_body.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto node = nilvo::core::parse_json_strict(body, nilvo::webd::json_body_parse_options());
  if (!node) return 0;
  auto req = nilvo::webd::JoinReq::read(*node);
  if (!req) {
    const auto status = nilvo::webd::json_fault_reply(req.error()).result_int();
    if (status != 400 && status != 422) std::abort();
    return 0;
  }
  if (!nilvo::webd::room_code_refusal(req->code)) {
    if (req->code.size() < nilvo::core::MIN_ROOM_CODE_LEN || req->code.size() > nilvo::core::kMaxRoomCodeLength) {
      std::abort();
    }
    for (char c : req->code) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) std::abort();
    }
  }
  const auto config = nilvo::agent::join_conn_config(nilvo::webd::conn_words(*req));
  if (config.interfaces.size() > req->interfaces.size()) std::abort();
  if (!config.cipher) std::abort();  // the join's own cipher, never the process-wide one
  return 0;
}
