#include "webd/shell/csrf.hpp"

#include "core/text.hpp"
#include "webd/shell/assets.hpp"
#include "webd/shell/guards.hpp"

#include <algorithm>

namespace nilvo::webd {

namespace http = net::http;

bool csrf_matches(const net::HttpRequest& request, std::string_view token) {
  auto it = request.find(kCsrfHeader);
  if (it == request.end()) return false;
  const std::string_view value = it->value();
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  return visible && !token.empty() && token_matches(value, token);
}

net::HttpResponse csrf_refusal(std::string_view text) { return net::text_reply(http::status::forbidden, text); }

std::optional<net::HttpResponse> csrf_check(const net::HttpRequest& request, std::string_view token,
                                            std::string_view text) {
  if (csrf_matches(request, token)) return std::nullopt;
  return csrf_refusal(text);
}

net::HttpResponse index_page(std::string_view token) {
  const std::string_view page = embedded_index_html();
  const std::string filled = "<meta name=\"nilvo-csrf\" content=\"" + std::string(token) + "\">";
  std::string body;
  body.reserve(page.size() + token.size());
  std::size_t from = 0;
  for (auto at = page.find(kCsrfMarker); at != std::string_view::npos; at = page.find(kCsrfMarker, from)) {
    body.append(page.substr(from, at - from));
    body += filled;
    from = at + kCsrfMarker.size();
  }
  body.append(page.substr(from));
  auto reply = net::text_reply(http::status::ok, body);
  reply.set(http::field::content_type, "text/html; charset=utf-8");
  reply.set(http::field::cache_control, "no-store");
  return reply;
}

net::HttpResponse csrf_token_handler(std::string_view token) {
  auto reply = net::text_reply(http::status::ok, "{\"csrf\":" + core::json_quote(token) + "}");
  reply.set(http::field::content_type, "application/json");
  return reply;
}

}  // namespace nilvo::webd
