#include "signal/offer.hpp"

#include "signal/cells.hpp"
#include "signal/payload_read.hpp"

#include <algorithm>

namespace nilvo::signal {

using detail::Json;

Offer prepare_offer(const Offer& offer) {
  Offer out = offer;
  if (out.wire_rev != 0) return out;
  out.wire_rev = 1;
  out.wire_min = 1;
  out.caps = filter_disabled_caps(offer_capabilities());
  return out;
}

nlohmann::json offer_payload(const Offer& o) {
  Json out = Json::object();
  out["ufrag"] = o.ufrag;
  out["pwd"] = o.pwd;
  out["fingerprint"] = o.fingerprint;
  auto text = [&out](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  text("direct", o.direct);
  text("transport", o.transport);
  text("tcp", o.tcp);
  text("token", o.token);
  text("relay_tcp", o.relay_tcp);
  if (o.mc_udp_port != 0) out["mc_udp_port"] = o.mc_udp_port;
  if (o.mc_paths != 0) out["mc_paths"] = o.mc_paths;
  text("epk", o.epk);
  if (o.require_verify) out["require_verify"] = true;
  if (o.mobile) out["mobile"] = true;
  if (o.wire_rev != 0) out["wire_rev"] = o.wire_rev;
  if (o.wire_min != 0) out["wire_min"] = o.wire_min;
  if (!o.caps.empty()) out["caps"] = o.caps;
  text("idk", o.idk);
  text("idsig", o.idsig);
  return out;
}

std::expected<Offer, std::string> decode_offer_payload(const nlohmann::json& p) {
  Offer o;
  using detail::optional;
  using detail::required;
  auto r = detail::read_record(
      p, "Offer",
      {required("ufrag", o.ufrag), required("pwd", o.pwd), required("fingerprint", o.fingerprint),
       optional("direct", o.direct), optional("transport", o.transport), optional("tcp", o.tcp),
       optional("token", o.token), optional("relay_tcp", o.relay_tcp),
       optional("mc_udp_port", o.mc_udp_port), optional("mc_paths", o.mc_paths),
       optional("epk", o.epk), optional("require_verify", o.require_verify),
       optional("mobile", o.mobile), optional("wire_rev", o.wire_rev),
       optional("wire_min", o.wire_min), optional("caps", o.caps), optional("idk", o.idk),
       optional("idsig", o.idsig)});
  if (!r) return std::unexpected(std::move(r.error()));
  return o;
}

std::optional<Offer> decode_offer(const Envelope& envelope) {
  if (!envelope.payload || envelope.payload->is_null()) return std::nullopt;
  auto o = decode_offer_payload(*envelope.payload);
  if (!o) return std::nullopt;
  return std::move(*o);
}

}  // namespace nilvo::signal
