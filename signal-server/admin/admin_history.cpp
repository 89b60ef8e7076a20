// GET and DELETE /admin/history: the finished sessions in the table `sessions`, listed, grouped
// or cleared window by window (clearing reaches the monthly archives too).
//
// A database that cannot be reached, or a statement that fails, is answered 503 with the reason:
// an outage must not look like an empty history.

#include "signal-server/admin/admin.hpp"

#include "signal-server/history/archive.hpp"
#include "signal-server/history/session_store.hpp"

#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"

#include <array>
#include <limits>

namespace nilvo::signal_server {

namespace http = net::http;
using nlohmann::json;

namespace {

// Listing and grouping share these bounds: without a limit 200 is bound, and limit=9000 is cut to
// 5000. There is no lower bound, so limit=0 is kept and returns no rows.
constexpr std::uint32_t kDefaultLimit = 200;
constexpr std::uint32_t kMaxLimit = 5000;
constexpr std::size_t kMaxLabels = 32;
constexpr std::size_t kMaxLabelBytes = 32;
// A column name cannot be a bound parameter, so group_by is matched against this list before it is
// joined into the statement text. A name added here becomes SQL as it stands and must be a column
// of `sessions`.
constexpr std::array<std::string_view, 6> kGroupColumns{"plan",     "country",   "user_sub",
                                                         "platform", "transport", "app_version"};

// history_row reads these columns by position, 0 to 15, so a change to the order has to be made in
// both places. Each filter has a value that switches it off: NULL for user, country and
// transports, 0 for the two times. The window includes $3 and excludes $4.
constexpr std::string_view kListStatement =
    "SELECT id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,disconnected_at,"
    "app_version,platform,rejected,rungs FROM sessions WHERE ($1::TEXT IS NULL OR user_sub = $1) AND "
    "($2::TEXT IS NULL OR country = $2) AND ($3::BIGINT = 0 OR connected_at >= $3) AND ($4::BIGINT = 0 OR "
    "connected_at < $4) AND ($6::TEXT[] IS NULL OR transport = ANY($6)) ORDER BY connected_at DESC LIMIT $5";

// Here 0 is an ordinary bound, not an open end as it is in the listing. The half-open window lets
// [100,200) and [200,300) follow each other without sharing a row. clear_archive_filter repeats
// this condition for archived rows, so the two must change together.
constexpr std::string_view kClearStatement =
    "DELETE FROM sessions WHERE connected_at >= $1 AND connected_at < $2 AND ($3::TEXT IS NULL OR user_sub = $3)";

net::HttpResponse text(http::status status, std::string_view body) { return net::text_reply(status, body); }

// A time left at 0 means no bound, which is what kListStatement tests for. The limit is optional
// instead, because 0 is a limit a caller can ask for.
struct HistoryQuery {
  std::optional<std::string> user;
  std::optional<std::string> country;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> group_by;
  std::optional<std::string> transport;
};

// The value is moved out but its key stays in the map, so a member must be taken only once; a
// second call would find a moved-from string.
std::optional<std::string> take(std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return std::move(it->second);
}

// Decodes one integer member; the error names it as the query decoder does.
template <class T, class Parse>
std::optional<std::string> take_int(std::map<std::string, std::string>& q, const char* key, T& out,
                                    Parse parse) {
  auto raw = take(q, key);
  // nullopt means "no error" here, so an absent member and a good one look alike to the caller. An
  // absent one leaves `out` at its default.
  if (!raw) return std::nullopt;
  auto v = parse(*raw);
  if (!v) return std::string(key) + ": " + v.error();
  out = *v;
  return std::nullopt;
}

std::expected<HistoryQuery, std::string> decode_history_query(std::string_view raw) {
  auto q = net::parse_query_unique(raw);
  if (!q) return std::unexpected(std::move(q.error()));
  HistoryQuery out;
  out.user = take(*q, "user");
  out.country = take(*q, "country");
  out.group_by = take(*q, "group_by");
  out.transport = take(*q, "transport");
  if (auto bad = take_int(*q, "from", out.from, net::query_int_field)) return std::unexpected(*bad);
  if (auto bad = take_int(*q, "to", out.to, net::query_int_field)) return std::unexpected(*bad);
  std::uint32_t limit = 0;
  // The key is looked up first because take_int does not tell an absent limit from a decoded one.
  // Only a limit that was sent fills the optional, and limit=0 stays distinct from none.
  auto limit_raw = q->find("limit");
  if (limit_raw != q->end()) {
    if (auto bad = take_int(*q, "limit", limit, net::query_uint32_field)) return std::unexpected(*bad);
    out.limit = limit;
  }
  return out;
}

json optional_text(const pg::Result& r, int row, int col) {
  auto v = r.opt_text(row, col);
  return v ? json(*v) : json(nullptr);
}

// NULL and negative values both become 0, so the reported counters never go below zero.
std::int64_t non_negative(std::optional<std::int64_t> v) { return v && *v > 0 ? *v : 0; }

json history_row(const pg::Result& r, int i) {
  json o = json::object();
  o["id"] = r.int8(i, 0).value_or(0);
  o["user_sub"] = optional_text(r, i, 1);
  o["username"] = optional_text(r, i, 2);
  o["plan"] = std::string(r.text(i, 3));
  o["ip"] = optional_text(r, i, 4);
  o["country"] = optional_text(r, i, 5);
  o["city"] = optional_text(r, i, 6);
  o["role"] = optional_text(r, i, 7);
  o["transport"] = optional_text(r, i, 8);
  o["bytes"] = non_negative(r.int8(i, 9));
  o["connected_at"] = r.int8(i, 10).value_or(0);
  auto gone = r.int8(i, 11);
  o["disconnected_at"] = gone ? json(*gone) : json(nullptr);
  // These members are left out when the column is NULL, unlike the ones above, which are present
  // as null.
  if (auto v = r.opt_text(i, 12)) o["app_version"] = *v;
  if (auto v = r.opt_text(i, 13)) o["platform"] = *v;
  if (auto v = r.opt_text(i, 14)) o["rejected"] = *v;
  if (auto v = r.opt_text(i, 15)) {
    // The column holds JSON as text. Parsing runs with exceptions off, so text that does not parse
    // costs this row its `rungs` member and not the whole listing.
    auto parsed = json::parse(*v, nullptr, false);
    if (!parsed.is_discarded()) o["rungs"] = std::move(parsed);
  }
  return o;
}

bool is_label_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// No labels must bind as a NULL array, typed so that the IS NULL test switches the filter off. An
// empty array would do the opposite, since `= ANY` over no elements matches no row.
pg::Param labels_param(const std::optional<std::vector<std::string>>& labels) {
  if (!labels) return pg::Param{std::nullopt, pg::kTextArrayOid};
  return pg::text_array(*labels);
}

// The rows of one statement, or the 503 of an outage (also logged).
boost::asio::awaitable<std::expected<pg::Result, net::HttpResponse>> run_history_statement(
    HistoryStore store, std::string sql, std::vector<pg::Param> params, std::string what) {
  auto connecting = history_store(store);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(text(http::status::service_unavailable, conn.error()));
  auto running = conn->query(std::move(sql), std::move(params));
  auto rows = co_await std::move(running);
  if (!rows) {
    store.log("nilvo-signal: db: " + what + " failed: " + rows.error());
    co_return std::unexpected(
        text(http::status::service_unavailable, what + " failed: " + rows.error()));
  }
  co_return std::move(*rows);
}

}  // namespace

// Gives null both when the hub has no history and when its history is not a SessionHistory;
// callers treat either as history being disabled. The pointer borrows from the object in
// hub.history and owns nothing.
const HistoryStore* admin_history_store(const HubState& hub) {
  auto* history = dynamic_cast<const SessionHistory*>(hub.history.get());
  return history ? &history->store() : nullptr;
}

// The result has two layers: an error is a malformed value, and an empty optional means no filter.
// A list, when there is one, is never empty. For example " ws, quic-direct,,ws" gives ws and
// quic-direct, while "," gives no filter.
std::expected<std::optional<std::vector<std::string>>, std::string> parse_transport_labels(
    const std::optional<std::string>& value) {
  if (!value) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> labels;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    // On the last piece `comma` is npos, and substr then takes all that remains, so the final
    // label needs no separate handling.
    const auto piece = core::trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) {
      if (piece.size() > kMaxLabelBytes || !std::all_of(piece.begin(), piece.end(), is_label_byte)) {
        return std::unexpected(std::string("transport: expected comma-separated labels like quic-direct"));
      }
      // The count is tested before the search for a duplicate: once 32 labels are held, a further
      // non-empty piece is refused even if it repeats one of them.
      if (labels.size() == kMaxLabels) return std::unexpected(std::string("transport: too many labels"));
      if (std::find(labels.begin(), labels.end(), piece) == labels.end()) labels.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (labels.empty()) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>(std::move(labels));
}

boost::asio::awaitable<net::Reply> admin_history_handler(HubHandle hub, net::RequestContext& ctx) {
  auto query = decode_history_query(ctx.query);
  if (!query) co_return net::query_refusal(query.error());
  if (auto gate = admin_gate(*hub, ctx, {&hub->admin_token}); !gate) co_return std::move(gate.error());
  const HistoryStore* store = admin_history_store(*hub);
  // Disabled history is a normal 200 reply with enabled=false, which a caller can tell from an
  // outage, answered with an error status.
  if (!store) co_return net::json_reply(http::status::ok, json{{"enabled", false}, {"rows", json::array()}});
  const std::int64_t limit = query->limit ? std::min(*query->limit, kMaxLimit) : kDefaultLimit;
  auto labels = parse_transport_labels(query->transport);
  if (!labels) co_return text(http::status::bad_request, labels.error());

  json rows = json::array();
  if (query->group_by) {
    const auto& column = *query->group_by;
    // A column outside the list runs no statement and leaves `rows` empty. Grouping applies the
    // transport filter and the limit, not the user, country or time members. The sum is clamped
    // before its cast to BIGINT, which would otherwise fail on overflow: two sessions of 6e18
    // bytes add up to 12e18 and are reported as 9223372036854775807.
    if (std::find(kGroupColumns.begin(), kGroupColumns.end(), column) != kGroupColumns.end()) {
      // Only the fixed column names above reach the statement text; values are bound.
      std::string sql = "SELECT " + column +
                        " AS k, COUNT(*)::BIGINT AS n, LEAST(GREATEST(COALESCE(SUM(bytes),0), 0), " +
                        std::to_string(std::numeric_limits<std::int64_t>::max()) +
                        ")::BIGINT AS b FROM sessions WHERE ($2::TEXT[] IS NULL OR transport = ANY($2)) GROUP BY " +
                        column + " ORDER BY b DESC LIMIT $1";
      auto running = run_history_statement(*store, std::move(sql), {pg::int8(limit), labels_param(*labels)},
                                           "aggregate by " + column);
      auto result = co_await std::move(running);
      if (!result) co_return std::move(result.error());
      for (int i = 0; i < result->rows(); ++i) {
        rows.push_back(json{{"key", optional_text(*result, i, 0)},
                            {"sessions", non_negative(result->int8(i, 1))},
                            {"bytes", non_negative(result->int8(i, 2))}});
      }
    }
  } else {
    // The order is that of $1 to $6 in kListStatement: the limit is fifth and the labels sixth,
    // although the statement uses $6 first.
    std::vector<pg::Param> params{pg::text(query->user), pg::text(query->country), pg::int8(query->from),
                                  pg::int8(query->to),   pg::int8(limit),          labels_param(*labels)};
    auto running = run_history_statement(*store, std::string(kListStatement), std::move(params), "history query");
    auto result = co_await std::move(running);
    if (!result) co_return std::move(result.error());
    for (int i = 0; i < result->rows(); ++i) rows.push_back(history_row(*result, i));
  }
  json o = json::object();
  o["enabled"] = true;
  o["rows"] = std::move(rows);
  // This echoes the labels as parsed, so "ws,ws" comes back as one entry; null says that no
  // transport filter applied.
  o["transport"] = *labels ? json(**labels) : json(nullptr);
  co_return net::json_reply(http::status::ok, o);
}

// True means the archived row is to be dropped. A row without a usable connected_at is kept, so a
// clear removes only what is shown to lie in the window. With from=100 and to=200, a row at 100
// goes and a row at 200 stays.
bool clear_archive_filter(const json& row, std::int64_t from, std::int64_t to,
                          const std::optional<std::string>& user_sub) {
  if (!row.is_object()) return false;
  auto at = row.find("connected_at");
  // Only integers that fit a signed 64-bit value match: a fraction, an exponent or a larger
  // value never does.
  if (at == row.end() || !(at->is_number_integer())) return false;
  // This must come before the signed read: a value above INT64_MAX would turn negative there and
  // could land inside a window that starts below zero.
  if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  const auto connected_at = at->get<std::int64_t>();
  if (connected_at < from || connected_at >= to) return false;
  if (user_sub) {
    auto sub = row.find("user_sub");
    // A missing or null user_sub never matches a given account, just as NULL = $3 selects no row
    // in the table.
    if (sub == row.end() || !sub->is_string() || sub->get_ref<const std::string&>() != *user_sub) return false;
  }
  return true;
}

// The table is cleared first and the archives after it, with no transaction over both. If the
// archive step fails the table rows stay deleted, and repeating the request with the same window
// goes over the archives again.
boost::asio::awaitable<net::Reply> admin_history_clear_handler(HubHandle hub, net::RequestContext& ctx) {
  auto q = net::parse_query_unique(ctx.query);
  if (!q) co_return net::query_refusal(q.error());
  std::optional<std::int64_t> from, to;
  // Both slots stay empty when their key is absent, which lets the later check tell a missing
  // bound from an explicit 0.
  for (auto [key, slot] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    auto it = q->find(key);
    if (it == q->end()) continue;
    auto v = net::query_int_field(it->second);
    if (!v) co_return net::query_refusal(std::string(key) + ": " + v.error());
    *slot = *v;
  }
  std::optional<std::string> user_sub;
  if (auto it = q->find("user_sub"); it != q->end()) user_sub = it->second;
  if (auto gate = admin_gate(*hub, ctx, {&hub->admin_token}); !gate) co_return std::move(gate.error());
  if (!from || !to) {
    co_return text(http::status::bad_request,
                   "admin: from and to are required (unix seconds, window [from,to)) \u2014 refusing an "
                   "unbounded wipe; whole-log retention is NILVO_DB_RETAIN_DAYS");
  }
  if (user_sub) {
    user_sub = std::string(core::trim_unicode_space(*user_sub));
    // A blank user_sub is refused and not taken as absent, because without the account condition
    // the clear would cover every account in the window.
    if (user_sub->empty()) co_return text(http::status::bad_request, "admin: user_sub must not be empty when given");
  }
  const HistoryStore* store = admin_history_store(*hub);
  if (!store) co_return text(http::status::internal_server_error, "history is disabled; nothing to clear");

  std::uint64_t deleted = 0;
  {
    auto connecting = history_store(*store);
    auto conn = co_await std::move(connecting);
    if (!conn) co_return text(http::status::internal_server_error, conn.error());
    auto running = conn->query(std::string(kClearStatement), {pg::int8(*from), pg::int8(*to), pg::text(user_sub)});
    auto done = co_await std::move(running);
    if (!done) co_return text(http::status::internal_server_error, "clear failed: " + done.error());
    deleted = done->affected_rows();
  }  // the connection goes back to the pool before the archives are read

  std::uint64_t archived = 0;
  if (auto dir = store->config().archive_dir) {
    // The job owns copies of the directory, bounds and account, since it runs on the blocking pool
    // while this coroutine is suspended. The inner lambda may capture by reference because it is
    // used only while the job runs.
    auto job = [dir = *dir, from = *from, to = *to, user_sub]() -> std::expected<std::uint64_t, std::string> {
      auto n = rewrite_session_archives(dir, [&](const json& row) {
        return clear_archive_filter(row, from, to, user_sub) ? ArchiveEdit::drop() : ArchiveEdit::keep();
      });
      if (!n) return std::unexpected("archive clear failed: " + n.error().text);
      return *n;
    };
    std::expected<std::uint64_t, std::string> result = std::unexpected(std::string());
    // An exception from the job or the pool becomes an ordinary error here, so the reply can still
    // say how many table rows are already gone.
    try {
      auto running = runtime::run_blocking(std::move(job));
      result = co_await std::move(running);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string("archive clear task: ") + e.what());
    }
    if (!result) {
      co_return text(http::status::internal_server_error,
                     "history cleared (" + std::to_string(deleted) + " rows) but the archive scrub FAILED: " +
                         result.error() + "; RETRY");
    }
    archived = *result;
  }
  json o = json::object();
  o["archive_deleted"] = archived;
  // `deleted` is the total of both places: 40 table rows and 60 archived ones give deleted=100 and
  // archive_deleted=60.
  o["deleted"] = deleted + archived;
  co_return net::json_reply(http::status::ok, o);
}

}  // namespace nilvo::signal_server
