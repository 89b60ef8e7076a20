// Hosted storage: the schema, the month key, the accounting operations and the error reply.
#include "signal-server/storage/cloud.hpp"

#include "signal-server/hub_log.hpp"

#include <ctime>

namespace nilvo::signal_server {

namespace http = net::http;

namespace {

// Keeps per-user storage totals, monthly traffic and the share table in PostgreSQL, and turns
// storage errors into HTTP replies. Database work starts at cloud_db_client, which hands out a
// pooled connection once the schema exists; only cloud_record_plan uses a connection its caller
// already holds. An upload is booked at its declared size by cloud_usage_account before the
// outcome is known, then corrected by the rollback, give-back or release calls. Those corrections
// return nothing and drop database errors, while a reservation reports them. Month keys tie each
// traffic change to one row per user and month.
constexpr const char* kCloudSchema =
    "CREATE TABLE IF NOT EXISTS cloud_usage ("
    " user_sub TEXT PRIMARY KEY,"
    " plan TEXT NOT NULL DEFAULT 'free',"
    " bytes BIGINT NOT NULL DEFAULT 0 CHECK (bytes >= 0),"
    " objects BIGINT NOT NULL DEFAULT 0 CHECK (objects >= 0),"
    " updated_at BIGINT NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS cloud_traffic ("
    " user_sub TEXT NOT NULL,"
    " ym TEXT NOT NULL,"
    " ingress BIGINT NOT NULL DEFAULT 0 CHECK (ingress >= 0),"
    " egress BIGINT NOT NULL DEFAULT 0 CHECK (egress >= 0),"
    " PRIMARY KEY (user_sub, ym));"
    "CREATE TABLE IF NOT EXISTS cloud_shares ("
    " token TEXT PRIMARY KEY,"
    " owner_sub TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " is_dir BOOLEAN NOT NULL DEFAULT FALSE,"
    " pass_salt BYTEA,"
    " pass_hash BYTEA,"
    " expires_at BIGINT,"
    " max_downloads BIGINT,"
    " downloads BIGINT NOT NULL DEFAULT 0,"
    " created_at BIGINT NOT NULL,"
    " revoked BOOLEAN NOT NULL DEFAULT FALSE);"
    "CREATE INDEX IF NOT EXISTS idx_cloud_shares_owner ON cloud_shares (owner_sub);";

// Largest value a BIGINT column holds. Byte counts are unsigned in the code and signed in the
// database, so they are capped here before they cross over.
constexpr std::uint64_t kI64Max = 9223372036854775807ull;

// Adds without wrapping and stops at kI64Max. Capping b first keeps the subtraction from going
// below zero: with a = kI64Max - 5 and b = 10, a exceeds kI64Max - 10, so the result is kI64Max. A
// wrapped sum would look small and slip under a limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kI64Max - std::min(b, kI64Max) ? kI64Max : a + b; }

// A NULL column or a negative number reads as 0, since casting a negative to unsigned would give a
// huge usage figure.
std::uint64_t non_negative(std::optional<std::int64_t> v) { return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0; }

// Runs one statement and hands back the result or the error text. It opens no transaction of its
// own, so whether statements belong together depends on a BEGIN sent earlier on the same
// connection, which must stay alive until the await ends.
boost::asio::awaitable<std::expected<pg::Result, std::string>> run(pg::Conn& conn, const char* sql,
                                                                  std::vector<pg::Param> params = {}) {
  std::string text(sql);
  auto querying = conn.query(std::move(text), std::move(params));
  auto result = co_await std::move(querying);
  co_return result;
}

// The month's ingress less the bytes of a reservation of `size` that never arrived; negative
// when more arrived than was reserved, which raises it. The outcome is ignored.
boost::asio::awaitable<void> give_back_ingress(pg::Conn& conn, const std::string& subject, const std::string& month,
                                               std::uint64_t size, std::uint64_t received) {
  // Both sides are clamped to 0..kI64Max, so the signed difference cannot overflow. Size 100 with
  // 30 received gives 70 to take off; size 100 with 130 received gives -30, and subtracting that
  // adds 30.
  std::int64_t unreceived = clamp_i64(size) - clamp_i64(received);
  auto giving = run(conn, "UPDATE cloud_traffic SET ingress = GREATEST(0, ingress - $3) WHERE user_sub = $1 AND ym = $2",
                    {sql_text(subject), sql_text(month), pg::int8(unreceived)});
  auto given = co_await std::move(giving);
  (void)given;
}

// Steps 4 to 13 of a reservation on one client inside BEGIN ... COMMIT.
boost::asio::awaitable<std::expected<void, StorageError>> reserve_in_tx(pg::Conn& conn, const CloudLimits& limits,
                                                                       const std::string& subject,
                                                                       const std::string& month, std::uint64_t size,
                                                                       std::uint64_t replaces, Plan plan,
                                                                       const std::optional<ReservedWith>& with) {
  auto fail = [](const std::string& e) { return std::unexpected(StorageError::internal("pg: " + e)); };
  auto now = static_cast<std::int64_t>(unix_now());
  // Makes sure a usage row exists before it is read and locked below. An existing row keeps its
  // counters and only has its plan refreshed.
  auto upsert_op = run(conn,
                             "INSERT INTO cloud_usage (user_sub, plan, updated_at) VALUES ($1,$2,$3) "
                             "ON CONFLICT (user_sub) DO UPDATE SET plan = EXCLUDED.plan",
                             {sql_text(subject), sql_text(plan_key(plan)), pg::int8(now)});
  auto upsert = co_await std::move(upsert_op);
  if (!upsert) co_return fail(upsert.error());
  // The first reservation of a month creates its traffic row with zero counters; on later ones the
  // conflict leaves the counted traffic alone.
  auto month_row_op = run(conn, "INSERT INTO cloud_traffic (user_sub, ym) VALUES ($1,$2) ON CONFLICT DO NOTHING",
                                {sql_text(subject), sql_text(month)});
  auto month_row = co_await std::move(month_row_op);
  if (!month_row) co_return fail(month_row.error());
  // The row lock lasts until COMMIT or ROLLBACK. A second reservation for the same user waits here
  // or at the upsert above, then sees the bytes the first one added, so two uploads cannot both
  // claim the same free space.
  auto stored_op = run(conn, "SELECT bytes FROM cloud_usage WHERE user_sub = $1 FOR UPDATE", {sql_text(subject)});
  auto stored = co_await std::move(stored_op);
  if (!stored) co_return fail(stored.error());
  if (stored->rows() != 1) co_return fail("expected one cloud_usage row");
  auto ingress_op = run(conn, "SELECT ingress FROM cloud_traffic WHERE user_sub = $1 AND ym = $2 FOR UPDATE",
                              {sql_text(subject), sql_text(month)});
  auto ingress = co_await std::move(ingress_op);
  if (!ingress) co_return fail(ingress.error());
  if (ingress->rows() != 1) co_return fail("expected one cloud_traffic row");
  auto used = non_negative(stored->int8(0, 0));
  auto month_in = non_negative(ingress->int8(0, 0));
  // An overwrite counts by its net change: the object it replaces gives its bytes back once it
  // is done, so they do not count against the quota now.
  const std::uint64_t kept = used - std::min(used, replaces);
  // A limit of 0 means no limit, and landing exactly on the limit is allowed. With used 900,
  // replaces 200, size 250 and limit 1000, kept is 700 and the total 950, so it passes; without
  // the replacement 1150 would be refused.
  if (limits.storage_bytes != 0 && saturating_add(kept, size) > std::min(limits.storage_bytes, kI64Max)) {
    // The error carries the full stored total, not the reduced one used for the comparison.
    co_return std::unexpected(StorageError::quota(used, limits.storage_bytes));
  }
  // Ingress counts the whole declared size even for an overwrite, because those bytes still have
  // to be transferred.
  if (limits.ingress_bytes != 0 && saturating_add(month_in, size) > std::min(limits.ingress_bytes, kI64Max)) {
    co_return std::unexpected(StorageError::traffic("ingress", month_in, limits.ingress_bytes));
  }
  // Books the full size and one more object, also for an overwrite. In the example above the row
  // goes from 900 to 1150 and stays there until the replaced 200 bytes are released separately.
  auto add_op = run(conn,
                          "UPDATE cloud_usage SET bytes = GREATEST(0, bytes + $2), objects = GREATEST(0, objects + 1), "
                          "updated_at = $3 WHERE user_sub = $1",
                          {sql_text(subject), pg::int8(clamp_i64(size)), pg::int8(now)});
  auto add = co_await std::move(add_op);
  if (!add) co_return fail(add.error());
  auto add_in_op = run(conn, "UPDATE cloud_traffic SET ingress = GREATEST(0, ingress + $3) WHERE user_sub = $1 AND ym = $2",
                             {sql_text(subject), sql_text(month), pg::int8(clamp_i64(size))});
  auto add_in = co_await std::move(add_in_op);
  if (!add_in) co_return fail(add_in.error());
  // The caller's extra statement runs before COMMIT, so its effect and the reservation are kept or
  // undone together.
  if (with) {
    auto with_op = run(conn, with->sql.c_str(), with->params);
    auto stored_with = co_await std::move(with_op);
    if (!stored_with) co_return fail(stored_with.error());
  }
  // Returns before this point leave the transaction open; cloud_usage_account ends it with
  // ROLLBACK.
  auto commit_op = run(conn, "COMMIT");
  auto commit = co_await std::move(commit_op);
  if (!commit) co_return fail(commit.error());
  co_return std::expected<void, StorageError>{};
}

}  // namespace

// Caps at kI64Max and never yields a negative number, so callers may negate the result without
// overflow.
std::int64_t clamp_i64(std::uint64_t value) { return static_cast<std::int64_t>(std::min(value, kI64Max)); }

// Formats the UTC month, so the result does not depend on the server's time zone. 1709251200 gives
// "2024-03" and one second earlier gives "2024-02"; times before 1970 are treated as 0 and give
// "1970-01".
std::string month_key_at(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(std::max<std::int64_t>(0, unix_seconds));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];  // wide enough for any two ints, so the compiler sees no truncation
  std::snprintf(buf, sizeof buf, "%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

std::string month_key() { return month_key_at(static_cast<std::int64_t>(unix_now())); }

net::HttpResponse cloud_not_configured() {
  return net::json_error(http::status::service_unavailable, "cloud storage is not configured on this server");
}

// Quota becomes 507, traffic 429, a bad request 400 and an internal error 500. The two limit
// replies also carry the numbers, so a client can show how much is used.
net::HttpResponse storage_error_response(const StorageError& error) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  switch (error.kind) {
    case StorageError::Kind::Quota:
      body["error"] = "storage quota exceeded";
      body["limit"] = error.limit;
      body["used"] = error.used;
      return net::json_reply(http::status::insufficient_storage, body);
    // For this kind the text holds the direction: "ingress" yields "monthly ingress limit
    // exceeded" and also fills the kind field.
    case StorageError::Kind::Traffic:
      body["error"] = "monthly " + error.text + " limit exceeded";
      body["kind"] = error.text;
      body["limit"] = error.limit;
      body["used"] = error.used;
      return net::json_reply(http::status::too_many_requests, body);
    case StorageError::Kind::BadRequest:
      return net::json_error(http::status::bad_request, error.text);
    case StorageError::Kind::Internal:
      break;
  }
  // The reply keeps the cause inside the hub; its log holds it, for the operator to see why.
  hub_log(runtime::EventLevel::warning, "nilvo-signal: storage backend error: " + error.text);
  return net::json_error(http::status::internal_server_error, "storage backend error");
}

// Short form with used before limit, such as "quota 900/1000" or "ingress 50/60". Other kinds
// return their raw text, which for internal errors includes the database cause that the HTTP reply
// withholds.
std::string storage_error_text(const StorageError& error) {
  switch (error.kind) {
    case StorageError::Kind::Quota: return "quota " + std::to_string(error.used) + "/" + std::to_string(error.limit);
    case StorageError::Kind::Traffic:
      return error.text + " " + std::to_string(error.used) + "/" + std::to_string(error.limit);
    default: return error.text;
  }
}

// Gives out a connection only after the tables have been created once in this CloudState. The flag
// is tested without the lock first, so calls after setup skip the lock.
boost::asio::awaitable<std::expected<pg::Conn, StorageError>> cloud_db_client(CloudState& cloud) {
  auto acquiring = cloud.pool->acquire();
  auto conn = co_await std::move(acquiring);
  if (!conn) co_return std::unexpected(StorageError::internal("pg pool: " + conn.error()));
  if (cloud.schema_ready.load(std::memory_order_acquire)) co_return std::move(*conn);
  auto locking = cloud.schema_lock.lock();
  auto guard = co_await std::move(locking);
  // Another coroutine may have finished the setup while this one waited for the lock, so the flag
  // is checked again.
  if (cloud.schema_ready.load(std::memory_order_acquire)) co_return std::move(*conn);
  auto creating = conn->run_script(kCloudSchema);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(StorageError::internal("cloud schema: " + created.error()));
  // Set only after the script succeeded; after a failure it stays false and the next caller tries
  // again. The release store pairs with the acquire loads above.
  cloud.schema_ready.store(true, std::memory_order_release);
  co_return std::move(*conn);
}

// Reserves space and monthly ingress in one transaction, so a refusal or failure in the checks or
// updates leaves neither counter changed. Keep the month passed here for later corrections, since
// the calendar month may have moved on by then.
boost::asio::awaitable<std::expected<void, StorageError>> cloud_usage_account(CloudState& cloud, std::string subject,
                                                                              std::string month, std::uint64_t size,
                                                                              std::uint64_t replaces, Plan plan,
                                                                              std::optional<ReservedWith> with) {
  // Refused rather than clamped, because a clamped size would book a different amount than was
  // declared.
  if (size > kI64Max) co_return std::unexpected(StorageError::bad_request("declared size is out of range"));
  auto limits = plan_limits(cloud, plan);
  auto connecting = cloud_db_client(cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto begin_op = run(*conn, "BEGIN");
  auto begin = co_await std::move(begin_op);
  if (!begin) co_return std::unexpected(StorageError::internal("pg tx: " + begin.error()));
  auto reserving = reserve_in_tx(*conn, limits, subject, month, size, replaces, plan, with);
  auto reserved = co_await std::move(reserving);
  if (!reserved) {
    // The client goes back to the pool: end the transaction (a broken connection is dropped).
    auto rolled_op = run(*conn, "ROLLBACK");
    auto rolled = co_await std::move(rolled_op);
    (void)rolled;
  }
  co_return reserved;
}

boost::asio::awaitable<void> cloud_usage_release(CloudState& cloud, std::string subject, std::uint64_t bytes,
                                                 std::uint64_t objects) {
  auto changing = cloud_usage_change(cloud, std::move(subject), -clamp_i64(bytes), -clamp_i64(objects));
  co_await std::move(changing);
}

// Applies signed deltas to the totals, optionally together with one more statement. Failures are
// not reported to the caller, and a user without a usage row is left without one.
boost::asio::awaitable<void> cloud_usage_change(CloudState& cloud, std::string subject, std::int64_t bytes,
                                                std::int64_t objects, std::optional<ReservedWith> with) {
  // With zero deltas an extra statement still has to run, so only a call with nothing at all to do
  // returns early.
  if (bytes == 0 && objects == 0 && !with) co_return;
  auto connecting = cloud_db_client(cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return;
  std::vector<pg::Param> params{sql_text(subject), pg::int8(bytes), pg::int8(objects),
                                pg::int8(static_cast<std::int64_t>(unix_now()))};
  // GREATEST stops at 0 where the CHECK constraint would otherwise reject the update: 100 stored
  // bytes with a delta of -150 become 0.
  constexpr const char* kChange =
      "UPDATE cloud_usage SET bytes = GREATEST(0, bytes + $2), objects = GREATEST(0, objects + $3), "
      "updated_at = $4 WHERE user_sub = $1";
  // A single statement is atomic by itself and needs no BEGIN.
  if (!with) {
    auto changing = run(*conn, kChange, std::move(params));
    auto changed = co_await std::move(changing);
    (void)changed;
    co_return;
  }
  auto begin_op = run(*conn, "BEGIN");
  auto begun = co_await std::move(begin_op);
  if (!begun) co_return;
  auto changing = run(*conn, kChange, std::move(params));
  auto changed = co_await std::move(changing);
  // Starts out as an error, so it counts as failed unless the extra statement really ran.
  std::expected<pg::Result, std::string> ran = std::unexpected(std::string());
  if (changed) {
    auto running = run(*conn, with->sql.c_str(), with->params);
    ran = co_await std::move(running);
  }
  // Commits only if both statements succeeded; either failure undoes the other's work.
  auto ending = run(*conn, changed && ran ? "COMMIT" : "ROLLBACK");
  auto ended = co_await std::move(ending);
  (void)ended;
}

// Undoes a reservation whose upload did not complete. For size 100 with 30 received, stored bytes
// drop by 100 and objects by one, but ingress drops only by 70, as the 30 were transferred. The
// ingress correction is tried even if the first update fails.
boost::asio::awaitable<void> cloud_usage_rollback(CloudState& cloud, std::string subject, std::string month,
                                                  std::uint64_t size, std::uint64_t received) {
  auto connecting = cloud_db_client(cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return;
  auto r1_op = run(*conn,
                         "UPDATE cloud_usage SET bytes = GREATEST(0, bytes - $2), objects = GREATEST(0, objects - 1) "
                         "WHERE user_sub = $1",
                         {sql_text(subject), pg::int8(clamp_i64(size))});
  auto r1 = co_await std::move(r1_op);
  (void)r1;
  auto giving = give_back_ingress(*conn, subject, month, size, received);
  co_await std::move(giving);
}

// Corrects only the month's ingress and leaves stored bytes and objects as they are. Equal sizes
// mean a zero change, so no connection is taken.
boost::asio::awaitable<void> cloud_ingress_give_back(CloudState& cloud, std::string subject, std::string month,
                                                     std::uint64_t size, std::uint64_t received) {
  if (size == received) co_return;
  auto connecting = cloud_db_client(cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return;
  auto giving = give_back_ingress(*conn, subject, month, size, received);
  co_await std::move(giving);
}

// Adds sent bytes to the month, creating the row if this is its first traffic. The shared pointer
// is held by value, which keeps the state alive while the coroutine is suspended.
boost::asio::awaitable<void> cloud_add_egress(std::shared_ptr<CloudState> cloud, std::string subject,
                                              std::string month, std::uint64_t bytes) {
  if (bytes == 0 || !cloud) co_return;
  auto connecting = cloud_db_client(*cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return;
  auto r_op = run(*conn,
                        "INSERT INTO cloud_traffic (user_sub, ym, egress) VALUES ($1,$2,$3) ON CONFLICT (user_sub, ym) "
                        "DO UPDATE SET egress = cloud_traffic.egress + EXCLUDED.egress",
                        {sql_text(subject), sql_text(month), pg::int8(clamp_i64(bytes))});
  auto r = co_await std::move(r_op);
  (void)r;
}

// Stores the plan without touching the counters of an existing row. It works on the caller's
// connection and does not create the schema, so the tables must already exist.
boost::asio::awaitable<void> cloud_record_plan(pg::Conn& conn, const std::string& subject, Plan plan) {
  auto r_op = run(conn,
                        "INSERT INTO cloud_usage (user_sub, plan, updated_at) VALUES ($1,$2,$3) "
                        "ON CONFLICT (user_sub) DO UPDATE SET plan = EXCLUDED.plan",
                        {sql_text(subject), sql_text(plan_key(plan)), pg::int8(static_cast<std::int64_t>(unix_now()))});
  auto r = co_await std::move(r_op);
  (void)r;
}

}  // namespace nilvo::signal_server
