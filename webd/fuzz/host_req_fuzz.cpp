// The host request on arbitrary bytes: the body as HostReq, then what the route makes of it
// (the connection settings and the compression setting). Every outcome is a record or a
// refusal with one of the fixed statuses; the settings never hold more interfaces than the
// request listed, fan-out never goes with LAN, and the cipher is always the transfer's own.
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
  auto req = nilvo::webd::HostReq::read(*node);
  if (!req) {
    const auto status = nilvo::webd::json_fault_reply(req.error()).result_int();
    if (status != 400 && status != 422) std::abort();
    return 0;
  }
  const auto config = nilvo::agent::host_conn_config(nilvo::webd::conn_words(*req));
  if (config.interfaces.size() > req->interfaces.size()) std::abort();
  if (config.allow_fanout && (config.lan || !req->allow_fanout)) std::abort();
  if (!config.cipher) std::abort();
  if (config.bandwidth_cap != nilvo::agent::host_bandwidth_cap(req->bandwidth_mbps)) std::abort();
  (void)nilvo::agent::host_compress_setting(req->compress, req->compress_level);
  return 0;
}
