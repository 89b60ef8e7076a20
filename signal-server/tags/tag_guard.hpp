#pragma once
// The checks every `/tag/` route makes before its own work, in this order:
//
//   auto user = co_await tag_auth_user(hub, ctx.request);          // 503 / 401
//   if (!user) co_return std::move(user.error());
//   if (!hub->tag_store) co_return tag_store_missing();            // 503
//   if (auto refused = tag_rate_limit(hub->tag_store->rate_buckets, *user, "profilekey", 10))
//     co_return std::move(*refused);                               // 429
//   auto conn = co_await tag_db_client(hub->tag_store);            // 500
//
// Failures are the hub's JSON error reply {"error": text} (net::json_error); database errors
// met by a handler become `internal_error_response` (500 "pg: <error>"). Nothing here logs,
// and no reply carries the caller's token.

#include "net/http_reply.hpp"
#include "signal-server/hub_auth.hpp"
#include "signal-server/hub_state.hpp"
#include "signal-server/tags/tag_store.hpp"
#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::signal_server {

inline constexpr std::string_view kTagNeedsAuthText = "nilvotag requires the hub to run with auth (NILVO_REQUIRE_AUTH)";
inline constexpr std::string_view kTagNotConfiguredText = "nilvotag is not configured on this server (needs NILVO_PG)";

// The caller's account subject (never empty), or the refusal: 503 when the hub does not
// require sign-in (before the request is looked at), 401 "missing bearer token", 401 "invalid
// token: <verifier's text>", 401 "token has no subject".
boost::asio::awaitable<std::expected<std::string, net::HttpResponse>> tag_auth_user(HubHandle hub,
                                                                                    const net::HttpRequest& req);

// The same check, answering the whole signed-in account (subject and preferred user name).
boost::asio::awaitable<std::expected<AuthUser, net::HttpResponse>> tag_auth_account(HubHandle hub,
                                                                                    const net::HttpRequest& req);

// The caller and the tag store after the first checks of a route: sign-in, store present and,
// when `bucket` is not empty, one token of that bucket.
struct TagCaller {
  std::string sub;
  std::shared_ptr<TagStore> store;
};
boost::asio::awaitable<std::expected<TagCaller, net::HttpResponse>> tag_caller(HubHandle hub, const net::HttpRequest& req,
                                                                               std::string_view bucket = {},
                                                                               double capacity = 0);
// The same followed by a pooled client, for routes with nothing to check in between.
struct TagSession {
  std::string sub;
  pg::Conn conn;
  std::shared_ptr<TagStore> store;
};
boost::asio::awaitable<std::expected<TagSession, net::HttpResponse>> tag_session(HubHandle hub, const net::HttpRequest& req,
                                                                                 std::string_view bucket = {},
                                                                                 double capacity = 0);

// 503 "nilvotag is not configured on this server (needs NILVO_PG)".
net::HttpResponse tag_store_missing();

// 500 "pg: <error>".
net::HttpResponse internal_error_response(std::string_view db_error);

// Charges one token of the bucket "<bucket>:<subject>" (capacity tokens, refilled at capacity
// per minute, a new bucket full); nullopt to go on, or the 429 "rate limited" reply. Above 4096
// entries, buckets idle for 600 s or more are dropped first. `now` is the monotonic clock.
std::optional<net::HttpResponse> tag_rate_limit(RateBuckets& buckets, std::string_view user_sub,
                                                std::string_view bucket, double capacity,
                                                std::chrono::steady_clock::time_point now);
std::optional<net::HttpResponse> tag_rate_limit(RateBuckets& buckets, std::string_view user_sub,
                                                std::string_view bucket, double capacity);

}  // namespace nilvo::signal_server
