// GET /admin/usage (one account) and GET /admin/users (the most recently seen accounts): what
// the session history says of each account's use, with the plan that applies and its
// per-transfer cap. The hosted storage's figures join in when the hub has hosted storage.
//
// A database that cannot be reached, or a statement that fails, is answered 503 with the
// reason: an outage must not look like an account that never used the hub.

#include "signal-server/admin.hpp"

#include "signal-server/hub_auth.hpp"
#include "signal-server/session_store.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <map>

// GCC 12 pairs asio's aligned coroutine-frame allocation with its matching delete wrongly
// when both are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nilvo::signal_server {

namespace http = net::http;
using nlohmann::json;

namespace {

constexpr std::int64_t kUserListLimit = 2000;

// The aggregate columns of one account's session rows (also the list's).
const std::string kAggregateColumns =
    "SELECT user_sub, (ARRAY_AGG(username ORDER BY connected_at DESC) FILTER (WHERE username IS NOT NULL))[1] "
    "AS username, (ARRAY_AGG(plan ORDER BY connected_at DESC))[1] AS plan, COUNT(*)::BIGINT, "
    "LEAST(GREATEST(COALESCE(SUM(bytes),0), 0), " +
    std::to_string(std::numeric_limits<std::int64_t>::max()) +
    ")::BIGINT, MAX(connected_at), (ARRAY_AGG(app_version ORDER BY connected_at DESC) FILTER (WHERE app_version "
    "IS NOT NULL))[1] AS app_version, (ARRAY_AGG(platform ORDER BY connected_at DESC) FILTER (WHERE platform IS "
    "NOT NULL))[1] AS platform FROM sessions ";

struct UserAggregate {
  std::string user_sub;
  std::optional<std::string> username;
  std::string plan;
  std::int64_t sessions = 0;
  std::int64_t bytes = 0;
  std::int64_t last_seen = 0;
  std::optional<std::string> app_version;
  std::optional<std::string> platform;
};

std::int64_t counter(std::optional<std::int64_t> v) { return v && *v > 0 ? *v : 0; }

UserAggregate aggregate_row(const pg::Result& r, int i) {
  UserAggregate a;
  a.user_sub = std::string(r.text(i, 0));
  a.username = r.opt_text(i, 1);
  a.plan = r.opt_text(i, 2).value_or("free");
  a.sessions = counter(r.int8(i, 3));
  a.bytes = counter(r.int8(i, 4));
  a.last_seen = r.int8(i, 5).value_or(0);
  a.app_version = r.opt_text(i, 6);
  a.platform = r.opt_text(i, 7);
  return a;
}

// The aggregates of one statement, or the 503 of an outage (a failed statement is logged).
boost::asio::awaitable<std::expected<std::vector<UserAggregate>, net::HttpResponse>> aggregates(
    HistoryStore store, std::string sql, std::vector<pg::Param> params, std::string what) {
  auto connecting = history_store(store);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(net::text_reply(http::status::service_unavailable, conn.error()));
  auto running = conn->query(std::move(sql), std::move(params));
  auto rows = co_await std::move(running);
  if (!rows) {
    store.log("nilvo-signal: db: " + what + " failed: " + rows.error());
    co_return std::unexpected(
        net::text_reply(http::status::service_unavailable, what + " failed: " + rows.error()));
  }
  std::vector<UserAggregate> out;
  for (int i = 0; i < rows->rows(); ++i) out.push_back(aggregate_row(*rows, i));
  co_return out;
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The members of one account that the usage report and the user list share.
void put_account(json& o, const std::string& sub, const std::string& plan, const UserAggregate* a) {
  o["sub"] = sub;
  o["plan"] = plan;
  o["per_transfer_cap"] = plan_max_bytes(plan_name(plan));
  o["sessions"] = a ? a->sessions : 0;
  o["p2p_bytes"] = a ? a->bytes : 0;
  o["last_seen"] = a ? json(a->last_seen) : json(nullptr);
  // The hub keeps no hosted storage of its own yet.
  o["cloud"] = nullptr;
}

void put_identity(json& o, const UserAggregate* a) {
  o["username"] = a ? optional_json(a->username) : json(nullptr);
  o["app_version"] = a ? optional_json(a->app_version) : json(nullptr);
  o["platform"] = a ? optional_json(a->platform) : json(nullptr);
}

boost::asio::awaitable<net::Reply> admin_usage_handler(HubHandle hub, net::RequestContext& ctx) {
  auto q = net::parse_query_unique(ctx.query);
  if (!q) co_return net::query_refusal(q.error());
  auto sub = q->find("sub");
  if (sub == q->end()) co_return net::query_refusal("missing field `sub`");
  std::optional<std::string> asked_plan;
  if (auto p = q->find("plan"); p != q->end()) asked_plan = p->second;

  const bool admin = admin_check(hub->admin_token, ctx.request);
  if (!admin && !admin_check(hub->usage_token, ctx.request)) co_return admin_unauthorized();

  std::optional<UserAggregate> aggregate;
  const HistoryStore* store = admin_history_store(*hub);
  if (store) {
    auto reading = aggregates(*store, kAggregateColumns + "WHERE user_sub = $1 GROUP BY user_sub",
                              {pg::text(std::string_view(sub->second))}, "single-user aggregate");
    auto found = co_await std::move(reading);
    if (!found) co_return std::move(found.error());
    if (!found->empty()) aggregate = std::move(found->front());
  }
  std::string plan = "free";
  if (asked_plan && !core::trim_unicode_space(*asked_plan).empty()) {
    plan = std::string(core::trim_unicode_space(*asked_plan));
  } else if (aggregate) {
    plan = aggregate->plan;
  }
  json o = json::object();
  put_account(o, sub->second, plan, aggregate ? &*aggregate : nullptr);
  if (admin) put_identity(o, aggregate ? &*aggregate : nullptr);
  o["found"] = aggregate.has_value();
  o["history_enabled"] = store != nullptr;
  o["cloud_enabled"] = false;
  o["month"] = current_month_key();
  co_return net::json_reply(http::status::ok, o);
}

boost::asio::awaitable<net::Reply> admin_users_handler(HubHandle hub, net::RequestContext& ctx) {
  if (!admin_check(hub->admin_token, ctx.request)) co_return admin_unauthorized();
  std::map<std::string, UserAggregate> merged;  // ordered by the subject's bytes
  const HistoryStore* store = admin_history_store(*hub);
  if (store) {
    auto reading = aggregates(*store,
                              kAggregateColumns +
                                  "WHERE user_sub IS NOT NULL GROUP BY user_sub ORDER BY MAX(connected_at) DESC LIMIT $1",
                              {pg::int8(kUserListLimit)}, "per-user aggregate");
    auto found = co_await std::move(reading);
    if (!found) co_return std::move(found.error());
    for (auto& a : *found) {
      auto key = a.user_sub;
      merged.insert_or_assign(std::move(key), std::move(a));
    }
  }
  json users = json::array();
  for (const auto& [sub, a] : merged) {
    json o = json::object();
    put_account(o, sub, a.plan, &a);
    put_identity(o, &a);
    users.push_back(std::move(o));
  }
  json o = json::object();
  o["cloud_enabled"] = false;
  o["history_enabled"] = store != nullptr;
  o["month"] = current_month_key();
  o["users"] = std::move(users);
  co_return net::json_reply(http::status::ok, o);
}

}  // namespace

std::string current_month_key() {
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

void mount_admin_usage_routes(net::Router& router, const HubHandle& hub) {
  router.route(http::verb::get, "/admin/usage", [hub](net::RequestContext& ctx) { return admin_usage_handler(hub, ctx); });
  router.route(http::verb::get, "/admin/users", [hub](net::RequestContext& ctx) { return admin_users_handler(hub, ctx); });
}

}  // namespace nilvo::signal_server
