/*
 * Holds the checks that run before a tag route does its work: who the caller is, whether the tag
 * store exists, and whether the account is within its rate. The functions build on each other,
 * from tag_auth_user to tag_caller to tag_session, which adds a database client. A failure at one
 * stage is a finished HTTP response that is passed up unchanged, so handlers can return it as it
 * is.
 */
#include "signal-server/tags/tag_guard.hpp"

#include "runtime/clock.hpp"
#include "signal-server/hub_auth.hpp"

#include <cmath>

namespace nilvo::signal_server {

namespace http = net::http;

boost::asio::awaitable<std::expected<std::string, net::HttpResponse>> tag_auth_user(HubHandle hub,
                                                                                    const net::HttpRequest& req) {
  auto checking = hub_auth_user(std::move(hub), req, kTagNeedsAuthText);
  auto user = co_await std::move(checking);
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return std::move(user->sub);
}

// Keeps the whole AuthUser for routes that need more than the sub.
boost::asio::awaitable<std::expected<AuthUser, net::HttpResponse>> tag_auth_account(HubHandle hub,
                                                                                    const net::HttpRequest& req) {
  auto checking = hub_auth_user(std::move(hub), req, kTagNeedsAuthText);
  auto user = co_await std::move(checking);
  co_return user;
}

// Authentication comes first because the bucket key contains the sub, and the store second because
// it owns the buckets. An empty bucket name skips the rate limit.
boost::asio::awaitable<std::expected<TagCaller, net::HttpResponse>> tag_caller(HubHandle hub, const net::HttpRequest& req,
                                                                               std::string_view bucket, double capacity) {
  auto checking = tag_auth_user(hub, req);
  auto user = co_await std::move(checking);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto store = hub->tag_store;
  if (!store) co_return std::unexpected(tag_store_missing());
  if (!bucket.empty()) {
    if (auto refused = tag_rate_limit(store->rate_buckets, *user, bucket, capacity)) {
      co_return std::unexpected(std::move(*refused));
    }
  }
  co_return TagCaller{std::move(*user), std::move(store)};
}

boost::asio::awaitable<std::expected<TagSession, net::HttpResponse>> tag_session(HubHandle hub, const net::HttpRequest& req,
                                                                                 std::string_view bucket, double capacity) {
  auto checking = tag_caller(std::move(hub), req, bucket, capacity);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  auto conn = co_await tag_db_client(caller->store);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return TagSession{std::move(caller->sub), std::move(*conn), std::move(caller->store)};
}

net::HttpResponse tag_store_missing() {
  return net::json_error(http::status::service_unavailable, kTagNotConfiguredText);
}

net::HttpResponse internal_error_response(std::string_view db_error) {
  return net::json_error(http::status::internal_server_error, "pg: " + std::string(db_error));
}

// A token bucket: it starts full and refills at capacity / 60 tokens per second. With capacity 30
// that is one token every 2 seconds, with 10 one every 6.
std::optional<net::HttpResponse> tag_rate_limit(RateBuckets& buckets, std::string_view user_sub,
                                                std::string_view bucket, double capacity,
                                                std::chrono::steady_clock::time_point now) {
  constexpr std::size_t kPruneAbove = 4096;
  constexpr auto kIdle = std::chrono::seconds(600);
  std::lock_guard lock(buckets.lock);
  auto& map = buckets.map;
  if (map.size() > kPruneAbove) {
    // A bucket refills completely within 60 seconds whatever its capacity, so one idle for 600 is
    // equal to a new one, and removing it changes no one's limit.
    std::erase_if(map, [&](const auto& entry) { return entry.second.last < now && now - entry.second.last >= kIdle; });
  }
  std::string key;
  key.reserve(bucket.size() + 1 + user_sub.size());
  key.append(bucket).append(":").append(user_sub);
  // try_emplace leaves an existing bucket as it is; only a new key gets the full capacity.
  auto it = map.try_emplace(std::move(key), RateBucket{capacity, now}).first;
  auto& b = it->second;
  // A time not later than the stored one counts as no elapsed time, so tokens are never taken away
  // by it.
  double elapsed = b.last < now ? std::chrono::duration<double>(now - b.last).count() : 0.0;
  double x = std::min(capacity, b.tokens + elapsed * capacity / 60.0);
  if (std::isnan(x)) x = capacity;
  b.last = now;
  if (x >= 1.0) {
    b.tokens = x - 1.0;
    return std::nullopt;
  }
  // The fraction is kept on a refusal, so time already waited still counts: 0.4 tokens at capacity
  // 30 need another 1.2 seconds.
  b.tokens = x;
  return net::json_error(http::status::too_many_requests, "rate limited");
}

std::optional<net::HttpResponse> tag_rate_limit(RateBuckets& buckets, std::string_view user_sub,
                                                std::string_view bucket, double capacity) {
  return tag_rate_limit(buckets, user_sub, bucket, capacity, runtime::now());
}

}  // namespace nilvo::signal_server
