#pragma once
// What every /api/tag handler shares: the replies, the CSRF check, the tag client of a
// request, the readers of query and path parameters, and the registration of the group.
//
// Order of checks, common to all routes: the request readers first (a JSON body the reader
// refuses gets 415, 400 or 422 before anything else), then, for POST and DELETE, the CSRF
// check (403 text/plain "missing or invalid CSRF token"), then the handler's own checks (a tag
// from the browser passes core::validate_tag before any request: 400 {"error":<rule>,"ok":
// false}), then the tag-service call, then the reply. Every JSON object a handler assembles is
// written with its members in ascending byte order of their names.
//
// A failed tag-service call (tag::TagError) is answered by its kind:
//   not signed in 401 +signedOut:true | not found 404 | taken 409 +taken:true,suggestions |
//   conflict 409 | rate limited 429 +rateLimited:true | unsupported 503 +unsupported:true |
//   bad request 400 | other 502
// always with `error` (the error's text) and `ok` false.
//
// The tag client of a request is built fresh from the daemon's signalling URL (NILVO_TAG_URL
// first); it sends the account's bearer token only to a tag service the signalling client
// trusts. Values placed as a path segment of a tag-service URL are escaped so that an id
// holding "/" or "?" (or being "." or "..") still names exactly one object.

#include "net/router.hpp"
#include "tag/client.hpp"
#include "webd/shell/routes.hpp"
#include "webd/shell/state.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::webd {

// 400 {"error": message, "ok": false}.
net::HttpResponse api_error_reply(std::string_view message);
net::HttpResponse tag_error_reply(std::string message);
// The reply of a failed tag-service call, status and members by kind (table above).
net::HttpResponse tag_failure_reply(tag::TagError error);
// 200 with `body` (members in ascending order) as JSON.
net::HttpResponse tag_ok_reply(const nlohmann::json& body);
// A JSON reply of `status` with `body`.
net::HttpResponse tag_json_reply(net::http::status status, const nlohmann::json& body);

// Whether the request's x-nilvo-csrf header equals the daemon's token (visible ASCII, same
// length, all bytes compared).
bool check_csrf(const net::HttpRequest& request, const WebdState& state);

// The tag client of one request, for the daemon's signalling URL and the signed-in account.
tag::TagClient request_tag_client(const WebdState& state);

// The decoded query parameters; a key given twice or a bad escape is the 400 "Failed to
// deserialize query string: <why>" refusal.
std::expected<std::map<std::string, std::string>, net::HttpResponse> tag_query(const net::RequestContext& ctx);
// A path parameter as text; one that does not decode to UTF-8 is 400 "Invalid URL: ...".
std::expected<std::string, net::HttpResponse> tag_path_param(const net::RequestContext& ctx, const std::string& name);

// core::validate_tag, its refusal as the 400 error reply.
std::expected<std::string, net::HttpResponse> checked_tag(std::string_view text);

// The /api/tag group's profile, contacts and offer rows (the chat's come with webd/tags/tag_chat.hpp
// and webd/tags/chat_prefs_routes.hpp).
void add_tag_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
