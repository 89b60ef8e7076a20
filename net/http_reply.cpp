#include "net/http_reply.hpp"

#include "core/strict_json.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace nilvo::net {

HttpResponse empty_reply(http::status status) {
  HttpResponse res{status, 11};
  res.prepare_payload();
  return res;
}

HttpResponse text_reply(http::status status, std::string_view text) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body().assign(text);
  res.prepare_payload();
  return res;
}

namespace {
HttpResponse json_text_reply(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}
}  // namespace

HttpResponse json_reply(http::status status, const nlohmann::json& body) {
  return json_text_reply(status, core::json_compact(body));
}

HttpResponse json_reply(http::status status, const nlohmann::ordered_json& body) {
  return json_text_reply(status, core::json_compact(body));
}

HttpResponse json_error(http::status status, std::string_view text) {
  return json_text_reply(status, "{\"error\":" + core::json_quote(text) + "}");
}

std::expected<std::map<std::string, std::string>, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  if (query.empty()) return out;
  std::string ref = "?";
  ref.append(query);
  auto url = boost::urls::parse_relative_ref(ref);
  if (!url) return std::unexpected(std::string("malformed query string"));
  for (auto p : url->params()) out[p.key] = p.has_value ? p.value : std::string();
  return out;
}

}  // namespace nilvo::net
