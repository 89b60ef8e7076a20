/*
 * Owns the tag tables' schema, the way to a database connection, and the periodic cleanup. The
 * first connection handed out creates the tables and starts the cleanup task; later ones find both
 * flags set and go straight through. The task refers to the store only weakly, so it ends once the
 * store is gone. It takes its time from the store's clock, as the replay does.
 */
#include "signal-server/tags/tag_store.hpp"

#include "signal-server/hub_state.hpp"

#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>

namespace nilvo::signal_server {

namespace http = net::http;

// Run again by each new process, so every statement must tolerate existing objects. IF NOT EXISTS
// leaves an existing table as it is: editing a column here does not change a database that already
// has the table. States are plain TEXT without a CHECK, so the statements' own WHERE clauses keep
// the transitions valid.
const std::string_view kTagSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS tag_users (\n"
    "  user_sub      TEXT CONSTRAINT tag_users_pkey PRIMARY KEY,\n"
    "  tag           TEXT NOT NULL UNIQUE,\n"
    "  enabled       BOOLEAN NOT NULL DEFAULT TRUE,\n"
    "  pubkey        TEXT,\n"
    "  pubkey_set_at BIGINT,\n"
    "  created_at    BIGINT NOT NULL,\n"
    "  updated_at    BIGINT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS tag_contacts (\n"
    "  owner_sub  TEXT NOT NULL,\n"
    "  peer_sub   TEXT NOT NULL,\n"
    "  state      TEXT NOT NULL,\n"
    "  created_at BIGINT NOT NULL,\n"
    "  updated_at BIGINT NOT NULL,\n"
    "  PRIMARY KEY (owner_sub, peer_sub)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_tag_contacts_peer ON tag_contacts(peer_sub);\n"
    "CREATE TABLE IF NOT EXISTS tag_offers (\n"
    "  id            TEXT PRIMARY KEY,\n"
    "  sender_sub    TEXT NOT NULL,\n"
    "  recipient_sub TEXT NOT NULL,\n"
    "  files_json    TEXT NOT NULL,\n"
    "  file_count    INT NOT NULL,\n"
    "  total_bytes   BIGINT NOT NULL,\n"
    "  state         TEXT NOT NULL DEFAULT 'created',\n"
    "  room_token    TEXT,\n"
    "  created_at    BIGINT NOT NULL,\n"
    "  updated_at    BIGINT NOT NULL,\n"
    "  expires_at    BIGINT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_tag_offers_recipient ON tag_offers(recipient_sub, state);\n"
    "CREATE INDEX IF NOT EXISTS idx_tag_offers_sender ON tag_offers(sender_sub, state);\n"
    "CREATE TABLE IF NOT EXISTS tag_messages (\n"
    "  id            TEXT PRIMARY KEY,\n"
    "  seq           BIGSERIAL,\n"
    "  sender_sub    TEXT NOT NULL,\n"
    "  recipient_sub TEXT NOT NULL,\n"
    "  body          TEXT NOT NULL,\n"
    "  created_at    BIGINT NOT NULL,\n"
    "  delivered_at  BIGINT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_tag_messages_undelivered ON tag_messages(recipient_sub, seq) "
    "WHERE delivered_at IS NULL;\n"
    "CREATE INDEX IF NOT EXISTS idx_tag_messages_pair ON tag_messages(sender_sub, recipient_sub, seq);\n"
    "CREATE TABLE IF NOT EXISTS profile_keys (\n"
    "  user_sub TEXT PRIMARY KEY,\n"
    "  key      BYTEA NOT NULL,\n"
    "  gen      INT NOT NULL DEFAULT 1,\n"
    "  created  TIMESTAMPTZ NOT NULL DEFAULT now(),\n"
    "  rotated  TIMESTAMPTZ\n"
    ");\n";

// A set `clock` replaces system time for whatever asks the store, so expiry can be driven without
// waiting.
std::int64_t TagStore::now() const { return clock ? clock() : static_cast<std::int64_t>(unix_now()); }

TagStore::~TagStore() {
  // The same lock guards the place where the task handle is stored.
  std::lock_guard lock(task_lock);
  if (housekeeping) housekeeping->abort();
}

// Both failures come back as a finished 500 reply that a route can return as it is. The store is
// taken by value so that it survives the waits.
boost::asio::awaitable<std::expected<pg::Conn, net::HttpResponse>> tag_db_client(std::shared_ptr<TagStore> store) {
  auto conn = co_await store->pool->acquire();
  if (!conn) co_return std::unexpected(net::json_error(http::status::internal_server_error, "pg pool: " + conn.error()));
  if (!store->schema_ready.load()) {
    auto permit = co_await store->schema_lock.lock();
    // Checked again under the lock: if two requests both see false, the first runs the script and
    // sets the flag, and the second wakes, sees true and skips it. A failed script leaves the flag
    // false, so the next request tries again.
    if (!store->schema_ready.load()) {
      std::string schema(kTagSchema);  // named: GCC 12 destroys co_await temporaries twice
      auto made = co_await conn->run_script(std::move(schema));
      if (!made) {
        co_return std::unexpected(
            net::json_error(http::status::internal_server_error, "tag schema: " + made.error()));
      }
      store->schema_ready.store(true);
    }
  }
  // `exchange` returns the old value, so only one caller ever sees false and starts the task.
  if (!store->housekeeping_started.exchange(true)) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = runtime::spawn(ex, tag_housekeeping(store, store->housekeeping_interval));
    // Taken after the last wait, so the mutex is never held while the coroutine is suspended.
    std::lock_guard lock(store->task_lock);
    store->housekeeping.emplace(std::move(task));
  }
  co_return std::move(*conn);
}

// Two levels of result: the outer error means the query failed, an empty optional means the user
// has no tag.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> tag_of_user(pg::Conn& conn,
                                                                                          std::string user_sub) {
  std::string sql = "SELECT tag FROM tag_users WHERE user_sub = $1";
  std::vector<pg::Param> params{pg::text(std::string_view(user_sub))};
  auto rows = co_await conn.query(std::move(sql), std::move(params));
  if (!rows) co_return std::unexpected(rows.error());
  if (rows->rows() == 0) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string(rows->text(0, 0)));
}

// Expiry runs before deletion but doesn't lead to it in the same pass: an expired row gets
// `updated_at` = now and so stays another thirty days. With now = 10000000, accepted offers last
// touched before 9395200 expire, and finished ones last touched before 7408000 are deleted.
boost::asio::awaitable<void> tag_housekeeping_pass(pg::Conn& conn, std::int64_t now) {
  constexpr std::int64_t kWeek = 604800;
  constexpr std::int64_t kThirtyDays = 2592000;
  struct Step {
    const char* sql;
    std::vector<pg::Param> params;
  };
  std::vector<Step> steps;
  // Strictly earlier than now, while the replay wants `expires_at` later than now. In the second
  // when they are equal, an offer is no longer replayed but not yet marked.
  steps.push_back({"UPDATE tag_offers SET state = 'expired', updated_at = $1 "
                   "WHERE state IN ('created','delivered') AND expires_at < $1",
                   {pg::int8(now)}});
  steps.push_back({"UPDATE tag_offers SET state = 'expired', updated_at = $1 "
                   "WHERE state = 'accepted' AND updated_at < $2",
                   {pg::int8(now), pg::int8(now - kWeek)}});
  steps.push_back({"DELETE FROM tag_offers WHERE state IN ('declined','canceled','expired','done') "
                   "AND updated_at < $1",
                   {pg::int8(now - kThirtyDays)}});
  // Goes by age alone, so a message that was never delivered is deleted as well.
  steps.push_back({"DELETE FROM tag_messages WHERE created_at < $1", {pg::int8(now - kThirtyDays)}});
  for (auto& step : steps) {
    std::string sql(step.sql);
    auto done = co_await conn.query(std::move(sql), std::move(step.params));
    (void)done;  // a failing statement is skipped; the next one runs
  }
}

// The first pass runs at once, and the interval is counted from the end of each pass. The weak
// pointer is locked anew each round, which is how the loop notices that the store is gone.
boost::asio::awaitable<void> tag_housekeeping(std::weak_ptr<TagStore> owner, std::chrono::milliseconds interval) {
  for (;;) {
    {
      auto store = owner.lock();
      if (!store) co_return;
      // The offers' own clock: a pass must not expire what the routes still count as open.
      const auto now = store->now();
      // An own handle on the pool, needed because the store may be destroyed while the pass is
      // waiting.
      auto pool = store->pool;
      store.reset();  // the store owns this task; holding it across a pass would keep it alive
      // If no connection can be had, this round is skipped and the next one tries again. The
      // enclosing block ends before the sleep, so neither connection nor pool is held through the
      // interval.
      auto conn = co_await pool->acquire();
      if (conn) co_await tag_housekeeping_pass(*conn, now);
    }
    co_await runtime::sleep_for(interval);
  }
}

}  // namespace nilvo::signal_server
