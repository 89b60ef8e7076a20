#include "webd/transfers/transfer_requests.hpp"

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

core::JsonResult<JoinReq> JoinReq::read(const core::JsonNode& v) {
  JoinReq r;
  auto ok = core::read_struct(
      v, {"JoinReq"},
      {core::required_field("code", r.code), core::required_field("outDir", r.out_dir),
       core::default_field("signalUrl", r.signal_url), core::default_field("relay", r.relay),
       core::default_field("noFallback", r.no_fallback), core::default_field("transport", r.transport),
       core::default_field("lan", r.lan), core::default_field("cipher", r.cipher),
       core::default_field("multiconnect", r.multiconnect), core::default_field("interfaces", r.interfaces),
       core::default_field("forceTurn", r.force_turn)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<JoinDownloadReq> JoinDownloadReq::read(const core::JsonNode& v) {
  JoinDownloadReq r;
  auto ok = core::read_struct(
      v, {"DownloadReq"},
      {core::required_field("transferId", r.transfer_id),
       core::custom_field("indices", true, [&r](const core::JsonNode& n) -> std::expected<void, core::JsonError> {
         auto list = core::json_list<std::uint64_t>(n, core::json_u64);
         if (!list) return std::unexpected(list.error());
         r.indices = std::move(*list);
         return {};
       })});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<HostAddReq> HostAddReq::read(const core::JsonNode& v) {
  HostAddReq r;
  auto ok = core::read_struct(v, {"HostAddReq"},
                              {core::required_field("transferId", r.transfer_id), core::required_field("paths", r.paths)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<DisconnectReq> DisconnectReq::read(const core::JsonNode& v) {
  DisconnectReq r;
  auto ok = core::read_struct(v, {"DisconnectReq"},
                              {core::required_field("transferId", r.transfer_id), core::default_field("newCode", r.new_code)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<HostRemoveReq> HostRemoveReq::read(const core::JsonNode& v) {
  HostRemoveReq r;
  auto ok = core::read_struct(v, {"HostRemoveReq"},
                              {core::required_field("transferId", r.transfer_id), core::required_field("id", r.id)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

agent::ConnWords conn_words(const HostReq& r) {
  return agent::ConnWords{.interfaces = r.interfaces,
                          .transport = r.transport,
                          .cipher = r.cipher,
                          .bandwidth_mbps = r.bandwidth_mbps,
                          .relay = r.relay,
                          .no_fallback = r.no_fallback,
                          .multiconnect = r.multiconnect,
                          .allow_fanout = r.allow_fanout,
                          .force_turn = r.force_turn,
                          .lan = r.lan};
}

agent::ConnWords conn_words(const JoinReq& r) {
  return agent::ConnWords{.interfaces = r.interfaces,
                          .transport = r.transport,
                          .cipher = r.cipher,
                          .relay = r.relay,
                          .no_fallback = r.no_fallback,
                          .multiconnect = r.multiconnect,
                          .force_turn = r.force_turn,
                          .lan = r.lan};
}

}  // namespace nilvo::webd
