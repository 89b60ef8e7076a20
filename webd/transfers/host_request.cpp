#include "webd/transfers/host_request.hpp"

#include "agent/base/settings.hpp"
#include "core/text.hpp"

#include <boost/asio/ip/address.hpp>

#include <cmath>
#include <limits>

namespace nilvo::webd {

namespace {

// An object whose members are all strings.
core::JsonField string_map_field(std::string_view key, std::map<std::string, std::string>& out) {
  return core::custom_field(key, false, [&out](const core::JsonNode& v) -> std::expected<void, core::JsonError> {
    if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "a map"));
    for (const auto& m : v.members) {
      auto text = core::json_string(m.value);
      if (!text) return std::unexpected(text.error());
      out.insert_or_assign(m.key, std::move(*text));
    }
    return {};
  });
}

}  // namespace

core::JsonResult<HostReq> HostReq::read(const core::JsonNode& v) {
  HostReq r;
  auto ok = core::read_struct(
      v, {"HostReq"},
      {core::required_field("paths", r.paths), core::required_field("code", r.code),
       core::default_field("signalUrl", r.signal_url), core::default_field("transport", r.transport),
       core::default_field("interfaces", r.interfaces), core::default_field("compress", r.compress),
       core::default_field("compressLevel", r.compress_level), core::default_field("cipher", r.cipher),
       core::default_field("mirrorS3", r.mirror_s3), string_map_field("webSeeds", r.web_seeds),
       core::default_field("bandwidthMbps", r.bandwidth_mbps), core::default_field("relay", r.relay),
       core::default_field("noFallback", r.no_fallback), core::default_field("multiconnect", r.multiconnect),
       core::default_field("allowFanout", r.allow_fanout), core::default_field("lan", r.lan),
       core::default_field("forceTurn", r.force_turn)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

std::uint64_t host_bandwidth_cap(double mbps) {
  if (std::isnan(mbps) || mbps <= 0) return 0;
  const double bytes = mbps * 125000.0;
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

transport::CipherPref host_cipher_pref(std::string_view text) {
  return transport::parse_cipher_pref(text).value_or(transport::CipherPref::Auto);
}

agent::ConnConfig host_conn_config(const HostReq& req) {
  agent::ConnConfig c;
  for (const auto& entry : req.interfaces) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(core::trim_unicode_space(entry), ec);
    if (!ec) c.interfaces.push_back(ip);
  }
  c.turn_servers = agent::turn_config_from_env();
  c.peer_wait = std::chrono::seconds(600);
  c.bandwidth_cap = host_bandwidth_cap(req.bandwidth_mbps);
  c.relay = req.relay;
  c.no_fallback = req.no_fallback;
  c.multiconnect = req.multiconnect;
  c.allow_fanout = req.allow_fanout && !req.lan;
  c.force_turn = req.force_turn;
  c.lan = req.lan;
  c.transport = agent::parse_transport_kind(req.transport);
  c.cipher = host_cipher_pref(req.cipher);  // this transfer's own: other links keep theirs
  return c;
}

}  // namespace nilvo::webd
