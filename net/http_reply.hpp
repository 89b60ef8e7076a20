#pragma once
// HTTP request and reply types of our servers, and the small reply builders every route uses.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <nlohmann/json.hpp>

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

// The query string (without "?") as key-value texts, percent-decoded, "+" read as a space;
// a key given twice keeps its last value. Fails with a short reason on a malformed escape.
std::expected<std::map<std::string, std::string>, std::string> parse_query(std::string_view query);

}  // namespace nilvo::net
