#include "signal/notices.hpp"

#include "signal/payload_read.hpp"

namespace nilvo::signal {

using detail::Json;

nlohmann::json encode_limits(const Limits& l) {
  Json out = Json::object();
  out["plan"] = l.plan;
  out["maxBytes"] = l.max_bytes;
  auto text = [&out](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  text("minApp", l.min_app);
  text("latestApp", l.latest_app);
  text("hardAfter", l.hard_after);
  text("updateUrl", l.update_url);
  text("notice", l.notice);
  if (!l.disabled_caps.empty()) out["disabledCaps"] = l.disabled_caps;
  if (!l.server_caps.empty()) out["serverCaps"] = l.server_caps;
  return out;
}

std::string error_frame(std::string_view room_code, std::string_view message) {
  std::string out = "{\"type\":\"error\",\"code\":";
  out += quote(room_code);
  out += ",\"payload\":{\"message\":";
  out += quote(message);
  out += "}}";
  return out;
}

std::string encode_signal_error(std::string_view room_code, std::string_view message,
                                std::string_view min_app, std::string_view update_url) {
  Json payload = Json::object();
  payload["message"] = std::string(message);
  payload["code"] = std::string(kUpgradeRequired);
  if (!min_app.empty()) payload["minApp"] = std::string(min_app);
  if (!update_url.empty()) payload["updateUrl"] = std::string(update_url);
  auto text = encode_envelope(
      Envelope{MsgType::Error, std::string(room_code), std::nullopt, std::move(payload)});
  if (!text) return error_frame(room_code, message);
  return std::move(*text);
}

std::expected<Limits, std::string> read_limits(const nlohmann::json& p) {
  Limits l;
  using detail::optional;
  auto r = detail::read_record(
      p, "Limits",
      {detail::required("plan", l.plan), optional("maxBytes", l.max_bytes),
       optional("minApp", l.min_app), optional("latestApp", l.latest_app),
       optional("hardAfter", l.hard_after), optional("updateUrl", l.update_url),
       optional("notice", l.notice), optional("disabledCaps", l.disabled_caps),
       optional("serverCaps", l.server_caps)});
  if (!r) return std::unexpected(std::move(r.error()));
  return l;
}

std::expected<SignalError, std::string> read_signal_error(const nlohmann::json& p) {
  SignalError e;
  using detail::optional;
  auto r = detail::read_record(p, "SignalError",
                               {detail::required("message", e.message), optional("code", e.code),
                                optional("minApp", e.min_app), optional("updateUrl", e.update_url)});
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

std::optional<Limits> decode_limits(const std::optional<nlohmann::json>& payload) {
  if (!payload) return std::nullopt;
  auto l = read_limits(*payload);
  if (!l) return std::nullopt;
  return std::move(*l);
}

std::optional<SignalError> decode_signal_error(const std::optional<nlohmann::json>& payload) {
  if (!payload) return std::nullopt;
  auto e = read_signal_error(*payload);
  if (!e) return std::nullopt;
  return std::move(*e);
}

}  // namespace nilvo::signal
