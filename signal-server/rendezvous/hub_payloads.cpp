#include "signal-server/rendezvous/hub_payloads.hpp"

namespace nilvo::signal_server {

using core::JsonError;
using core::JsonNode;

const JsonNode* envelope_payload(const JsonNode& root) {
  const JsonNode* p = nullptr;
  if (root.is_object()) p = root.find("payload");
  else if (root.is_array() && root.items.size() >= 4) p = &root.items[3];
  if (p == nullptr || p->is_null()) return nullptr;
  return p;
}

std::expected<signal::Role, std::string> decode_role_value(const JsonNode& v) {
  auto by_name = [](std::string_view s) -> std::optional<signal::Role> {
    if (s == "sender") return signal::Role::Sender;
    if (s == "receiver") return signal::Role::Receiver;
    return std::nullopt;
  };
  if (v.is_string()) {
    if (auto r = by_name(v.string)) return *r;
  } else if (v.is_object() && v.members.size() == 1 && v.members[0].value.is_null()) {
    if (auto r = by_name(v.members[0].key)) return *r;
  }
  return std::unexpected(std::string("unknown variant, expected `sender` or `receiver`"));
}

namespace {
core::JsonField role_field(signal::Role& out) {
  return core::custom_field("role", true, [&out](const JsonNode& v) -> std::expected<void, JsonError> {
    auto r = decode_role_value(v);
    if (!r) return std::unexpected(core::json_data_error(r.error(), v.end));
    out = *r;
    return {};
  });
}

std::expected<signal::RungOutcome, JsonError> read_rung(const JsonNode& v) {
  signal::RungOutcome r;
  auto ok = core::read_struct(v, {"RungOutcome"},
                              {core::default_field("rung", r.rung), core::default_field("ms", r.ms),
                               core::default_field("err", r.err)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}
}  // namespace

std::expected<signal::Join, std::string> decode_join_payload(const JsonNode* payload) {
  if (payload == nullptr) return std::unexpected(std::string("no payload"));
  signal::Join j;
  auto ok = core::read_struct(*payload, {"Join"},
                              {core::required_field("code", j.code), role_field(j.role),
                               core::default_field("allowFanout", j.allow_fanout),
                               core::default_field("appVersion", j.app_version),
                               core::default_field("platform", j.platform),
                               core::default_field("sigRev", j.sig_rev),
                               core::default_field("wireRev", j.wire_rev)});
  if (!ok) return std::unexpected(ok.error().text());
  return j;
}

std::expected<std::vector<signal::RungOutcome>, std::string> decode_rung_list(const JsonNode& v) {
  auto r = core::json_list<signal::RungOutcome>(v, read_rung);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::expected<signal::Stats, std::string> decode_stats_payload(const JsonNode* payload) {
  if (payload == nullptr) return std::unexpected(std::string("no payload"));
  signal::Stats s;
  auto ok = core::read_struct(
      *payload, {"Stats"},
      {core::default_field("transport", s.transport), core::default_field("bytes", s.bytes),
       core::default_field("files", s.files),
       core::custom_field("rungs", false, [&s](const JsonNode& v) -> std::expected<void, JsonError> {
         auto r = core::json_list<signal::RungOutcome>(v, read_rung);
         if (!r) return std::unexpected(r.error());
         s.rungs = std::move(*r);
         return {};
       })});
  if (!ok) return std::unexpected(ok.error().text());
  return s;
}

}  // namespace nilvo::signal_server
