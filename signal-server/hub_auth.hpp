#pragma once
// Bearer tokens as the hub reads them, the signed-in caller check of its JSON routes, and the
// per-transfer cap of a plan (plan names are read by core::plan_name).

#include "net/http_reply.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::signal_server {

// The token of an Authorization value: visible ASCII, spaces and tabs only, beginning exactly
// "Bearer " or "bearer ", the rest trimmed and not empty; else nullopt.
std::optional<std::string> bearer_token(std::string_view authorization);

// maxBytes of the limits message: 524288000 for free, 0 otherwise.
std::uint64_t plan_max_bytes(std::string_view plan);

struct AuthUser {
  std::string sub;
  std::string plan;
  std::optional<std::string> preferred_username;
};

// The signed-in caller of a JSON route, or the refusal already made: 503 when the hub does not
// require sign-in, 401 "missing bearer token", 401 "invalid token: ...", 401 "token has no
// subject".
boost::asio::awaitable<std::expected<AuthUser, net::HttpResponse>> hub_auth_user(HubHandle hub,
                                                                                 const net::HttpRequest& req);
// The same with the service's own 503 text for a hub that does not require sign-in.
boost::asio::awaitable<std::expected<AuthUser, net::HttpResponse>> hub_auth_user(HubHandle hub,
                                                                                 const net::HttpRequest& req,
                                                                                 std::string_view needs_auth_text);

}  // namespace nilvo::signal_server
