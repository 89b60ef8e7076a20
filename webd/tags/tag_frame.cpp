/*
 * Builds the replies and request checks that the tag handlers share, and registers three of the
 * tag route groups. The JSON replies all end in tag_json_reply, so status and body meet in one
 * place. The readers that can refuse return std::expected with a finished HTTP reply as the error,
 * which a handler returns as it stands. Nothing is kept between calls: the daemon's state is
 * passed in each time.
 */
#include "webd/tags/tag_frame.hpp"

#include "auth/access_token.hpp"
#include "core/env.hpp"
#include "core/tag.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/tags/tag_contacts_routes.hpp"
#include "webd/tags/tag_offer_routes.hpp"
#include "webd/tags/tag_profile_routes.hpp"

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

net::HttpResponse tag_json_reply(http::status status, const nlohmann::json& body) {
  return net::json_reply(status, body);
}

net::HttpResponse tag_ok_reply(const nlohmann::json& body) { return tag_json_reply(http::status::ok, body); }

net::HttpResponse api_error_reply(std::string_view message) {
  return tag_json_reply(http::status::bad_request, {{"error", std::string(message)}, {"ok", false}});
}

net::HttpResponse tag_error_reply(std::string message) {
  return tag_json_reply(http::status::bad_request, {{"error", std::move(message)}, {"ok", false}});
}

// Taken by value so that the suggestions can be moved into the body; the error's text is read
// first, while the object is still whole.
net::HttpResponse tag_failure_reply(tag::TagError error) {
  using K = tag::TagError::Kind;
  // nlohmann::json keeps object members sorted by name, so a member added below still lands in
  // order: taken gives error, ok, suggestions, taken.
  nlohmann::json body{{"error", error.text()}, {"ok", false}};
  http::status status = http::status::bad_gateway;
  switch (error.kind) {
    case K::NotSignedIn:
      status = http::status::unauthorized;
      body["signedOut"] = true;
      break;
    case K::NotFound: status = http::status::not_found; break;
    case K::Taken:
      status = http::status::conflict;
      body["taken"] = true;
      body["suggestions"] = std::move(error.suggestions);
      break;
    case K::Conflict: status = http::status::conflict; break;
    case K::RateLimited:
      status = http::status::too_many_requests;
      body["rateLimited"] = true;
      break;
    case K::Unsupported:
      status = http::status::service_unavailable;
      body["unsupported"] = true;
      break;
    case K::BadRequest: status = http::status::bad_request; break;
    case K::Other: status = http::status::bad_gateway; break;
  }
  return tag_json_reply(status, body);
}

// Only answers yes or no; the caller must return the refusal itself before it changes anything.
bool check_csrf(const net::HttpRequest& request, const WebdState& state) {
  return csrf_matches(request, state.csrf_token);
}

tag::TagClient request_tag_client(const WebdState& state) {
  // The client gets a function that fetches the access token, not a token read here.
  return tag::tag_client(state.signal_url, [] { return auth::access_token(); });
}

std::expected<std::map<std::string, std::string>, net::HttpResponse> tag_query(const net::RequestContext& ctx) {
  auto parsed = net::parse_query_unique(ctx.query);
  if (!parsed) return std::unexpected(net::query_refusal(parsed.error()));
  return std::move(*parsed);
}

std::expected<std::string, net::HttpResponse> tag_path_param(const net::RequestContext& ctx,
                                                             const std::string& name) {
  auto it = ctx.params.find(name);
  // A parameter the route did not capture reads as an empty string, not as an error.
  std::string value = it == ctx.params.end() ? std::string() : it->second;
  if (!core::env::valid_utf8(value)) {
    return std::unexpected(net::text_reply(http::status::bad_request, "Invalid URL: Invalid UTF-8 in `" + name + "`"));
  }
  return value;
}

std::expected<std::string, net::HttpResponse> checked_tag(std::string_view text) {
  // Callers should go on with the string returned here, since that is what validate_tag produced,
  // not the text they passed in.
  auto valid = core::validate_tag(text);
  if (!valid) return std::unexpected(tag_error_reply(std::move(valid.error())));
  return std::move(*valid);
}

void add_tag_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  add_tag_profile_routes(routes, state);
  add_tag_contacts_routes(routes, state);
  add_tag_offer_routes(routes, state);
}

}  // namespace nilvo::webd
