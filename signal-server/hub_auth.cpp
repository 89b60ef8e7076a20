/*
 * Turns an Authorization value into a signed-in caller, or into a finished refusal that a route
 * can send as it is. The value goes through bearer_token first, and the hub's verifier gets only
 * the token that is left. A hub that does not require sign-in answers 503 before the header is
 * looked at.
 */
#include "signal-server/hub_auth.hpp"

#include "core/env.hpp"
#include "core/plan.hpp"

#include <algorithm>

namespace nilvo::signal_server {

std::optional<std::string> bearer_token(std::string_view v) {
  // The whole value is checked before trimming, so one control or non-ASCII byte anywhere refuses
  // it.
  bool clean = std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7F) || u == '\t';
  });
  if (!clean) return std::nullopt;
  // Both prefixes are 7 characters long: "Bearer  abc " gives "abc", while "BEARER abc" gives
  // nothing.
  if (!v.starts_with("Bearer ") && !v.starts_with("bearer ")) return std::nullopt;
  auto token = core::env::trim_ascii(v.substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::uint64_t plan_max_bytes(std::string_view plan) {
  // 524288000 is 500 * 1024 * 1024. The match is exact, so "Free" gets 0.
  return plan == "free" ? 524288000ULL : 0;
}

boost::asio::awaitable<std::expected<AuthUser, net::HttpResponse>> hub_auth_user(HubHandle hub,
                                                                                 const net::HttpRequest& req) {
  return hub_auth_user(std::move(hub), req, "cloud storage requires the hub to run with auth (NILVO_REQUIRE_AUTH)");
}

// `req` and `needs_auth_text` are not copied into the coroutine, so both must stay alive until it
// has been awaited.
boost::asio::awaitable<std::expected<AuthUser, net::HttpResponse>> hub_auth_user(HubHandle hub,
                                                                                 const net::HttpRequest& req,
                                                                                 std::string_view needs_auth_text) {
  namespace http = net::http;
  if (!hub->verifier->require_auth()) {
    co_return std::unexpected(net::json_error(http::status::service_unavailable, needs_auth_text));
  }
  // An absent header reads as empty text, which bearer_token refuses, so it gets the same 401 as a
  // malformed one.
  auto token = bearer_token(req[http::field::authorization]);
  if (!token) co_return std::unexpected(net::json_error(http::status::unauthorized, "missing bearer token"));
  auto verifying = hub->verifier->verify(*token);
  auto claims = co_await std::move(verifying);
  if (!claims) {
    co_return std::unexpected(net::json_error(http::status::unauthorized, "invalid token: " + claims.error()));
  }
  if (claims->sub.empty()) {
    co_return std::unexpected(net::json_error(http::status::unauthorized, "token has no subject"));
  }
  co_return AuthUser{claims->sub, std::string(core::plan_name(claims->plan.value_or(""))), claims->preferred_username};
}

}  // namespace nilvo::signal_server
