/*
 * Turns a tag route's raw input into typed values or a ready refusal. A body passes three gates in
 * a fixed order, content type, JSON syntax, then shape, and the first that fails decides the
 * status. Query strings are walked piece by piece so that a repeat can be told from a single
 * value. The SQL helper gives the tag code one way to run a literal statement.
 */
#include "signal-server/tags/tag_request.hpp"

#include "core/text.hpp"
#include "signal-server/hub_state.hpp"

namespace nilvo::signal_server {

namespace http = net::http;

namespace {

// Parameters after ";" are cut off and case is ignored, so "Application/JSON; charset=utf-8"
// passes. The length test (16, as in "application/json") also keeps the index inside the literal.
bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  auto type = core::trim(value.substr(0, semi));
  if (type.size() != 16) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "application/json"[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<net::HttpResponse> read_tag_body(const net::HttpRequest& req, std::string_view name,
                                               std::initializer_list<core::JsonField> fields) {
  if (!is_json_content_type(req[http::field::content_type])) {
    return net::text_reply(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
  }
  auto node = core::parse_json_strict(req.body());
  if (!node) return net::text_reply(http::status::bad_request, "Failed to parse the request body as JSON: " + node.error().text());
  core::JsonStructSpec spec{.name = name, .allow_array_form = false};
  auto read = core::read_struct(*node, spec, fields);
  if (!read) {
    return net::text_reply(http::status::unprocessable_entity,
                           "Failed to deserialize the JSON body into the target type: " + read.error().text_with_path());
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<pg::Result, std::string>> tag_query(pg::Conn& conn, const char* sql,
                                                                         std::vector<pg::Param> params) {
  // The string lives in this coroutine's frame until the query ends. `conn` is only a reference,
  // so the caller must keep the connection alive until then.
  std::string text(sql);
  auto result = co_await conn.query(std::move(text), std::move(params));
  co_return result;
}

std::int64_t tag_unix_now() { return static_cast<std::int64_t>(unix_now()); }

// At most one of `value` and `refused` is set; both stay empty when the key is absent. For key
// "a", "a=1&b=2&a=3" stores "1", passes over "b=2" and is refused at "a=3".
QueryValue query_value(std::string_view query, std::string_view key) {
  QueryValue out;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      // Each piece is parsed whatever its key, so a bad escape in an unrelated parameter refuses
      // the request too.
      auto parsed = net::parse_query(piece);
      if (!parsed) {
        out.value.reset();
        out.refused = net::text_reply(http::status::bad_request, "Failed to deserialize query string: " + parsed.error());
        return out;
      }
      auto it = parsed->find(std::string(key));
      if (it != parsed->end()) {
        if (out.value) {
          out.value.reset();
          out.refused = net::text_reply(http::status::bad_request,
                                        "Failed to deserialize query string: duplicate field `" + std::string(key) + "`");
          return out;
        }
        out.value = it->second;
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace nilvo::signal_server
