// GET /admin/usage (one account) and GET /admin/users (the most recently seen accounts): what
// the session history says of each account's use, with the plan that applies and its
// per-transfer cap. The hosted storage's figures join in when the hub has hosted storage.
//
// A database that cannot be reached, or a statement that fails, is answered 503 with the
// reason: an outage must not look like an account that never used the hub.

#include "signal-server/admin/admin.hpp"
#include "signal-server/storage/cloud.hpp"
#include "runtime/clock.hpp"
#include "signal-server/hub_log.hpp"

#include "signal-server/hub_auth.hpp"
#include "signal-server/history/session_store.hpp"

#include "core/plan.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <map>

namespace nilvo::signal_server {

namespace http = net::http;
using nlohmann::json;

namespace {

// This bounds the session aggregates only. Hosted-storage rows are added without a limit, so the
// list can exceed 2000 entries, and an account that comes in through storage alone shows 0
// sessions and a null last_seen.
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

// One account's sessions folded into a single row. Username, app_version and platform come from
// the newest session that has a value; the plan comes from the newest session outright.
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

// Besides turning NULL into 0, this keeps negative values out of the unsigned fields of
// CloudUsageRow, where -1 would become a number near 1.8e19.
std::int64_t counter(std::optional<std::int64_t> v) { return v && *v > 0 ? *v : 0; }

// Reads the columns of kAggregateColumns by position, so the two must change together. If the
// newest session has no plan, the account counts as "free" even when an older session names one.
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
  // An empty vector is a success: the statements group by user_sub, so an account without sessions
  // yields no row at all, not a row of zeros.
  std::vector<UserAggregate> out;
  for (int i = 0; i < rows->rows(); ++i) out.push_back(aggregate_row(*rows, i));
  co_return out;
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// One account's hosted-storage usage: stored bytes and objects, this month's traffic, live shares.
struct CloudUsageRow {
  std::string user_sub;
  std::string plan;
  std::uint64_t bytes = 0, objects = 0, ingress = 0, egress = 0, shares = 0;
};

// The left joins keep an account that has no traffic this month or no live shares, with 0 for
// those figures. Shares are counted per owner in a subquery, so an account with five shares still
// yields one row and not five.
const std::string kCloudUsageColumns =
    "SELECT u.user_sub, u.plan, u.bytes, u.objects, COALESCE(t.ingress, 0), COALESCE(t.egress, 0), COALESCE(sh.n, 0) "
    "FROM cloud_usage u LEFT JOIN cloud_traffic t ON t.user_sub = u.user_sub AND t.ym = $1 LEFT JOIN (SELECT "
    "owner_sub, COUNT(*) AS n FROM cloud_shares WHERE NOT revoked GROUP BY owner_sub) sh ON sh.owner_sub = u.user_sub ";

// The usage rows of `where` ($1 is the month key, `more` the further parameters), or the
// failure's text.
boost::asio::awaitable<std::expected<std::map<std::string, CloudUsageRow>, std::string>> cloud_usage_rows(
    std::shared_ptr<CloudState> cloud, std::string where, std::vector<pg::Param> more) {
  auto connecting = cloud_db_client(*cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(conn.error().text);
  // The month key has to go in first, as $1 of the join on cloud_traffic. The caller's own
  // parameters therefore start at $2 in `where`.
  std::vector<pg::Param> params{pg::text(std::string_view(current_month_key()))};
  for (auto& p : more) params.push_back(std::move(p));
  auto running = conn->query(kCloudUsageColumns + where, std::move(params));
  auto rows = co_await std::move(running);
  if (!rows) co_return std::unexpected(rows.error());
  std::map<std::string, CloudUsageRow> out;
  for (int i = 0; i < rows->rows(); ++i) {
    CloudUsageRow r;
    r.user_sub = std::string(rows->text(i, 0));
    r.plan = std::string(rows->text(i, 1));
    r.bytes = counter(rows->int8(i, 2));
    r.objects = counter(rows->int8(i, 3));
    r.ingress = counter(rows->int8(i, 4));
    r.egress = counter(rows->int8(i, 5));
    r.shares = counter(rows->int8(i, 6));
    // The key is copied into the pair's first member before the row is moved into the second, so
    // reading r.user_sub beside the move is sound. A repeated subject would keep its first row.
    out.emplace(r.user_sub, std::move(r));
  }
  co_return out;
}

// The `cloud` member: the usage (0 without a row) and the resolved plan's caps.
json cloud_json(const CloudState& cloud, const std::string& plan, const CloudUsageRow* row) {
  // The caps follow the plan passed in, which can differ from the plan in the storage row. They
  // are filled in without a row too, so an account that has stored nothing shows zeros against
  // real caps.
  const auto limits = plan_limits(cloud, parse_plan(plan));
  json c = json::object();
  c["bytes"] = row ? row->bytes : 0;
  c["egress"] = row ? row->egress : 0;
  c["egress_cap"] = limits.egress_bytes;
  c["ingress"] = row ? row->ingress : 0;
  c["ingress_cap"] = limits.ingress_bytes;
  c["objects"] = row ? row->objects : 0;
  c["shares"] = row ? row->shares : 0;
  c["storage_cap"] = limits.storage_bytes;
  return c;
}

// The members of one account that the usage report and the user list share.
void put_account(json& o, const std::string& sub, const std::string& plan, const UserAggregate* a) {
  // Without an aggregate the counts are 0 but last_seen is null, since 0 would read as a moment in
  // 1970. `cloud` starts as null and the caller replaces it afterwards when the hub has hosted
  // storage, so this call must come first.
  o["sub"] = sub;
  o["plan"] = plan;
  o["per_transfer_cap"] = plan_max_bytes(core::plan_name(plan));
  o["sessions"] = a ? a->sessions : 0;
  o["p2p_bytes"] = a ? a->bytes : 0;
  o["last_seen"] = a ? json(a->last_seen) : json(nullptr);
  o["cloud"] = nullptr;
}

// Kept apart from put_account because the usage report adds these members only for the admin
// token.
void put_identity(json& o, const UserAggregate* a) {
  o["username"] = a ? optional_json(a->username) : json(nullptr);
  o["app_version"] = a ? optional_json(a->app_version) : json(nullptr);
  o["platform"] = a ? optional_json(a->platform) : json(nullptr);
}

// Joins two independent sources for one subject, the session aggregate and the hosted-storage row.
// Either may be switched off or hold nothing, but a failed read of either ends the request, so
// zeros in the reply never stand for an error.
boost::asio::awaitable<net::Reply> admin_usage_handler(HubHandle hub, net::RequestContext& ctx) {
  auto q = net::parse_query_unique(ctx.query);
  if (!q) co_return net::query_refusal(q.error());
  auto sub = q->find("sub");
  if (sub == q->end()) co_return net::query_refusal("missing field `sub`");
  std::optional<std::string> asked_plan;
  if (auto p = q->find("plan"); p != q->end()) asked_plan = p->second;

  // The gate's result is compared with 0, the admin token's place in this list. Reordering the
  // list would hand the identity members to the holder of the usage token.
  auto gate = admin_gate(*hub, ctx, {&hub->admin_token, &hub->usage_token});
  if (!gate) co_return std::move(gate.error());
  const bool admin = *gate == 0;

  std::optional<UserAggregate> aggregate;
  const HistoryStore* store = admin_history_store(*hub);
  if (store) {
    auto reading = aggregates(*store, kAggregateColumns + "WHERE user_sub = $1 GROUP BY user_sub",
                              {pg::text(std::string_view(sub->second))}, "single-user aggregate");
    auto found = co_await std::move(reading);
    if (!found) co_return std::move(found.error());
    // The statement filters on one subject and groups by it, so there is at most one row to take.
    if (!found->empty()) aggregate = std::move(found->front());
  }
  std::optional<CloudUsageRow> usage;
  if (hub->cloud) {
    auto reading = cloud_usage_rows(hub->cloud, "WHERE u.user_sub = $2", {pg::text(std::string_view(sub->second))});
    auto rows = co_await std::move(reading);
    if (!rows) {
      hub_log(runtime::EventLevel::warning, "nilvo-signal: /admin/usage cloud query failed: " + rows.error());
      co_return net::text_reply(http::status::internal_server_error, "usage query failed");
    }
    if (!rows->empty()) usage = std::move(rows->begin()->second);
  }
  // The first source that has a plan decides: the query's `plan`, then the newest session, then
  // the storage row, then "free". With plan=pro and sessions on "free" the reply shows the caps of
  // "pro" beside the unchanged usage. A blank `plan` counts as not given.
  std::string plan = "free";
  if (asked_plan && !core::trim_unicode_space(*asked_plan).empty()) {
    plan = std::string(core::trim_unicode_space(*asked_plan));
  } else if (aggregate) {
    plan = aggregate->plan;
  } else if (usage) {
    plan = usage->plan;
  }
  json o = json::object();
  put_account(o, sub->second, plan, aggregate ? &*aggregate : nullptr);
  if (hub->cloud) o["cloud"] = cloud_json(*hub->cloud, plan, usage ? &*usage : nullptr);
  if (admin) put_identity(o, aggregate ? &*aggregate : nullptr);
  // Found means that either source has a row for the subject; a plan named in the query does not
  // count. The two enabled flags below let a reader tell a source with no data from one that is
  // switched off.
  o["found"] = aggregate.has_value() || usage.has_value();
  o["history_enabled"] = store != nullptr;
  o["cloud_enabled"] = hub->cloud != nullptr;
  o["month"] = current_month_key();
  co_return net::json_reply(http::status::ok, o);
}

boost::asio::awaitable<net::Reply> admin_users_handler(HubHandle hub, net::RequestContext& ctx) {
  if (auto gate = admin_gate(*hub, ctx, {&hub->admin_token}); !gate) co_return std::move(gate.error());
  // One entry per subject, ordered by the subject's bytes: its session aggregate (the 2000 most
  // recently seen accounts) and its hosted-storage row (every account that has one).
  struct Entry {
    std::optional<UserAggregate> aggregate;
    // Points into the `usage` map declared below, so that map must stay alive and keep its rows
    // for as long as the entries are read.
    const CloudUsageRow* usage = nullptr;
  };
  std::map<std::string, Entry> merged;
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
      merged[std::move(key)].aggregate = std::move(a);
    }
  }
  std::map<std::string, CloudUsageRow> usage;
  if (hub->cloud) {
    auto reading = cloud_usage_rows(hub->cloud, "", {});
    auto rows = co_await std::move(reading);
    if (!rows) {
      hub_log(runtime::EventLevel::warning, "nilvo-signal: /admin/users cloud query failed: " + rows.error());
      co_return net::text_reply(http::status::internal_server_error, "users query failed");
    }
    usage = std::move(*rows);
    // The addresses are taken only after the rows have reached their final map, whose nodes do not
    // move. The subscript also creates an entry for an account that has a storage row but no
    // session aggregate.
    for (const auto& [sub, row] : usage) merged[sub].usage = &row;
  }
  json users = json::array();
  // An entry comes from either source or both, so each half is tested before use. An account known
  // only to the history still gets a `cloud` object with zeros when the hub has hosted storage.
  for (const auto& [sub, entry] : merged) {
    // The session history's plan wins over the storage record's.
    const std::string plan = entry.aggregate ? entry.aggregate->plan : entry.usage ? entry.usage->plan : "free";
    const UserAggregate* a = entry.aggregate ? &*entry.aggregate : nullptr;
    json o = json::object();
    put_account(o, sub, plan, a);
    if (hub->cloud) o["cloud"] = cloud_json(*hub->cloud, plan, entry.usage);
    put_identity(o, a);
    users.push_back(std::move(o));
  }
  json o = json::object();
  o["cloud_enabled"] = hub->cloud != nullptr;
  o["history_enabled"] = store != nullptr;
  o["month"] = current_month_key();
  o["users"] = std::move(users);
  co_return net::json_reply(http::status::ok, o);
}

}  // namespace

// The same key selects the cloud_traffic rows and is reported as `month`, so its form has to match
// the stored `ym`. The zero padding is part of it: March is written 03, not 3.
std::string current_month_key() {
  const auto days = std::chrono::floor<std::chrono::days>(runtime::wall_now());
  const std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

void mount_admin_usage_routes(net::Router& router, const HubHandle& hub) {
  // Each route keeps its own copy of the handle, so neither depends on the caller's reference
  // after mounting. The request context is passed on by reference and must outlive the coroutine.
  router.route(http::verb::get, "/admin/usage", [hub](net::RequestContext& ctx) { return admin_usage_handler(hub, ctx); });
  router.route(http::verb::get, "/admin/users", [hub](net::RequestContext& ctx) { return admin_users_handler(hub, ctx); });
}

}  // namespace nilvo::signal_server
