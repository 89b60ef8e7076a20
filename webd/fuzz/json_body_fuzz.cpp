// The JSON body reader on arbitrary bytes: the media-type check on the first line, then the
// body as each shared request record and as a free-form value. Every outcome is a record or a
// refusal with one of the fixed statuses; nothing crashes or recurses without bound.
#include "webd/shell/json_body.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class Req>
void read_as(const nilvo::core::JsonNode& node) {
  auto r = Req::read(node);
  if (!r) {
    auto reply = nilvo::webd::json_fault_reply(r.error());
    if (reply.result_int() != 400 && reply.result_int() != 422) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  (void)nilvo::webd::is_json_media_type(in.substr(0, nl));
  const std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);
  auto node = nilvo::core::parse_json_strict(body, nilvo::webd::json_body_parse_options());
  if (!node) {
    if (nilvo::webd::json_fault_reply(node.error()).result_int() != 400) std::abort();
    return 0;
  }
  read_as<nilvo::webd::PeerReq>(*node);
  read_as<nilvo::webd::EndReq>(*node);
  read_as<nilvo::webd::PathReq>(*node);
  read_as<nilvo::webd::IdReq>(*node);
  read_as<nilvo::webd::SaveReq>(*node);
  read_as<nilvo::webd::AuthLoginReq>(*node);
  return 0;
}
