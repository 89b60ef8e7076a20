#pragma once
// HTTP request and reply types of our servers, and the small reply builders every route uses.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace nilvo::net {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// A reply with no body.
HttpResponse empty_reply(http::status status);
// A plain-text (UTF-8) reply.
HttpResponse text_reply(http::status status, std::string_view text);
// A JSON reply; `body` is written compact, object keys in ascending order.
HttpResponse json_reply(http::status status, const nlohmann::json& body);
// A JSON reply written in the member order of `body`.
HttpResponse json_reply(http::status status, const nlohmann::ordered_json& body);
// The JSON refusal of our services: {"error": text} with that status.
HttpResponse json_error(http::status status, std::string_view text);

// An HTTP status as error texts show it: the code, a space and its standard reason phrase ("404
// Not Found"); a code without one: "599 <unknown status code>".
std::string status_text(long status);

// The query string (without "?") as key-value texts, percent-decoded, "+" read as a space;
// a key given twice keeps its last value. Fails with a short reason on a malformed escape.
std::expected<std::map<std::string, std::string>, std::string> parse_query(std::string_view query);
// The same, refusing a key given twice ("duplicate field `<key>`").
std::expected<std::map<std::string, std::string>, std::string> parse_query_unique(std::string_view query);
// 400 "Failed to deserialize query string: <detail>": the refusal of a query string that does
// not decode into a route's parameters.
HttpResponse query_refusal(std::string_view detail);

// One integer value of a decoded query string: an optional "+" or "-", then decimal digits
// and nothing else. Errors: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type", "number too small to fit in target type".
std::expected<std::int64_t, std::string> query_int_field(std::string_view value);
// The same for an unsigned 32-bit value: an optional "+", then decimal digits.
std::expected<std::uint32_t, std::string> query_uint32_field(std::string_view value);

}  // namespace nilvo::net
