/*
 * Writes finished sessions as rows of a PostgreSQL table and sets that table up on first use.
 * SessionHistory spawns a coroutine per entry, which asks history_store for a connection, binds
 * the values from session_row_params and runs the insert; a failure ends as a log line.
 * history_store is the gate to the database: it acquires from the pool, runs the schema script
 * once behind a lock, then starts the retention task. Copies of HistoryStore point to one Shared
 * and so see the same flags and task handle.
 */
#include "signal-server/history/session_store.hpp"

#include "runtime/clock.hpp"
#include "signal-server/hub_config.hpp"
#include "signal-server/history/retention.hpp"
#include "signal/report_lists.hpp"

#include "runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <mutex>

namespace nilvo::signal_server {

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a table made without the later
// columns gets them only from the ALTER lines; a new column belongs in both places. The whole
// batch can run again on a finished schema.
const std::string_view kSessionsSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "  id              BIGSERIAL PRIMARY KEY,\n"
    "  session_id      BIGINT,\n"
    "  user_sub        TEXT,\n"
    "  username        TEXT,\n"
    "  plan            TEXT NOT NULL DEFAULT 'free',\n"
    "  ip              TEXT,\n"
    "  country         TEXT,\n"
    "  city            TEXT,\n"
    "  role            TEXT,\n"
    "  transport       TEXT,\n"
    "  bytes           BIGINT NOT NULL DEFAULT 0,\n"
    "  connected_at    BIGINT NOT NULL,\n"
    "  disconnected_at BIGINT,\n"
    "  app_version     TEXT,\n"
    "  platform        TEXT,\n"
    "  sig_rev         INT,\n"
    "  wire_rev        INT,\n"
    "  rejected        TEXT,\n"
    "  rungs           TEXT\n"
    ");\n"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS app_version TEXT;\n"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS platform    TEXT;\n"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS sig_rev     INT;\n"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS wire_rev    INT;\n"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS rejected    TEXT;\n"
    "ALTER TABLE sessions ADD COLUMN IF NOT EXISTS rungs       TEXT;\n"
    "CREATE INDEX IF NOT EXISTS idx_sessions_user      ON sessions(user_sub);\n"
    "CREATE INDEX IF NOT EXISTS idx_sessions_country   ON sessions(country);\n"
    "CREATE INDEX IF NOT EXISTS idx_sessions_connected ON sessions(connected_at);\n";

// Values are bound by position, so the column order here and the push order in session_row_params
// must change together. The id column is left out so that BIGSERIAL assigns it.
const std::string_view kInsertSession =
    "INSERT INTO sessions (session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,"
    "connected_at,disconnected_at,app_version,platform,sig_rev,wire_rev,rejected,rungs) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18)";

struct HistoryStore::Shared {
  std::shared_ptr<pg::Pool> pool;
  HistoryStoreOptions options;
  runtime::Mutex schema_lock;              // the once-cell's lock
  // Set only after the schema script has succeeded; a failed set-up leaves it false and the next
  // history_store call tries again.
  std::atomic<bool> schema_ready{false};   // the once-cell's value
  std::atomic<bool> retention_started{false};
  std::mutex task_lock;
  std::optional<runtime::Task<void>> retention_task;
};

namespace {

std::int64_t system_now() { return static_cast<std::int64_t>(runtime::unix_now()); }

}  // namespace

HistoryStore::HistoryStore() : HistoryStore(nullptr) {}

// Empty callbacks get their defaults before the options are stored, so now(), log() and config()
// can call them unchecked; calling an empty std::function would throw.
HistoryStore::HistoryStore(std::shared_ptr<pg::Pool> pool, HistoryStoreOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->pool = std::move(pool);
  if (!options.clock) options.clock = system_now;
  if (!options.log) options.log = log_hub_line;
  if (!options.config) options.config = retention_config_from_env;
  shared_->options = std::move(options);
}

const std::shared_ptr<pg::Pool>& HistoryStore::pool() const { return shared_->pool; }
bool HistoryStore::schema_ready() const { return shared_->schema_ready.load(); }
bool HistoryStore::retention_started() const { return shared_->retention_started.load(); }
std::int64_t HistoryStore::now() const { return shared_->options.clock(); }
void HistoryStore::log(const std::string& line) const { shared_->options.log(line); }
RetentionConfig HistoryStore::config() const { return shared_->options.config(); }
std::chrono::milliseconds HistoryStore::retention_interval() const {
  return shared_->options.retention_interval;
}

void HistoryStore::stop_retention() const {
  std::lock_guard lock(shared_->task_lock);
  if (shared_->retention_task) shared_->retention_task->abort();
}

void start_retention(const HistoryStore& store, boost::asio::any_io_executor ex) {
  auto& sh = *store.shared();
  // exchange returns the former value, so one of several concurrent callers sees false and goes
  // on. A separate load and store could let two of them spawn a task.
  if (sh.retention_started.exchange(true)) return;
  if (!ex) {
    sh.retention_started.store(false);  // a later call tries again
    return;
  }
  auto task = runtime::spawn(ex, history_retention(store));
  std::lock_guard lock(sh.task_lock);
  sh.retention_task.emplace(std::move(task));
}

boost::asio::awaitable<std::expected<pg::Conn, std::string>> history_store(HistoryStore store) {
  auto& sh = *store.shared();
  if (!sh.pool) co_return std::unexpected(std::string("history is disabled"));
  // Acquired before the schema lock: the lock's holder already has its connection and cannot be
  // left waiting for the pool by callers that hold theirs and queue for the lock.
  auto conn = co_await sh.pool->acquire();
  if (!conn) co_return std::unexpected("pg pool: " + conn.error());
  if (!sh.schema_ready.load()) {
    auto guard = co_await sh.schema_lock.lock();
    // Second check under the lock: a coroutine that waited while another ran the script finds the
    // flag set and skips it.
    if (!sh.schema_ready.load()) {
      std::string schema(kSessionsSchema);  // named: GCC 12 destroys co_await temporaries twice
      auto made = co_await conn->run_script(std::move(schema));
      if (!made) co_return std::unexpected("pg schema: " + made.error());
      sh.schema_ready.store(true);
    }
  }
  // Reached only once the table exists, which matters because the retention task runs its first
  // pass at once. Later calls come through here too; start_retention turns them away.
  if (sh.options.start_retention) {
    start_retention(store, co_await boost::asio::this_coro::executor);
  }
  co_return std::move(*conn);
}

// If clamp_entries changes nothing, a rung "a" with ms 12 followed by an outcome with nothing set
// gives [{"rung":"a","ms":12},{}]; the empty one keeps its place in the list.
std::optional<std::string> rungs_text(const std::optional<std::vector<signal::RungOutcome>>& rungs) {
  if (!rungs || rungs->empty()) return std::nullopt;
  std::string out = "[";
  // Cutting to n first keeps an overlong list from being copied whole.
  const auto n = std::min(rungs->size(), signal::kMaxRungEntries);
  const auto kept = signal::clamp_entries(std::vector<signal::RungOutcome>(rungs->begin(), rungs->begin() + n));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& r = kept[i];
    if (i) out += ',';
    // Members in the order rung, ms, err; each only when set.
    std::string obj;
    // Text is appended by hand to hold the member order; a nlohmann::json object sorts its keys
    // and would give err, ms, rung. The replace handler turns invalid UTF-8 into U+FFFD, where the
    // default handler would throw.
    auto add = [&](std::string_view key, const nlohmann::json& v) {
      obj += obj.empty() ? "{" : ",";
      obj += nlohmann::json(key).dump();
      obj += ':';
      obj += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (!r.rung.empty()) add("rung", r.rung);
    if (r.ms != 0) add("ms", r.ms);
    if (!r.err.empty()) add("err", r.err);
    out += obj.empty() ? "{}" : obj + "}";
  }
  out += ']';
  return out;
}

std::vector<pg::Param> session_row_params(const LiveSessionEntry& e) {
  // The columns are signed, so 4294967295 is stored as -1; casting back to unsigned 32 bits
  // restores it.
  auto i32 = [](const std::optional<std::uint32_t>& v) -> std::optional<std::int32_t> {
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);  // the same 32 bits
  };
  std::vector<pg::Param> p;
  p.reserve(18);
  p.push_back(pg::int8(static_cast<std::int64_t>(e.id)));
  p.push_back(pg::text(e.user_sub));
  p.push_back(pg::text(e.username));
  p.push_back(pg::text(std::string_view(e.plan)));
  p.push_back(pg::text(e.ip.empty() ? std::nullopt : std::optional<std::string>(e.ip)));
  p.push_back(pg::text(e.country));
  p.push_back(pg::text(e.city));
  p.push_back(pg::text(e.role));
  p.push_back(pg::text(e.transport));
  // Capped before the cast, so the signed conversion sees the limited value.
  p.push_back(pg::int8(static_cast<std::int64_t>(std::min(e.bytes, kHistoryBytesCap))));
  p.push_back(pg::int8(static_cast<std::int64_t>(e.connected_at)));
  p.push_back(pg::int8(std::optional<std::int64_t>(static_cast<std::int64_t>(e.last_seen))));
  p.push_back(pg::text(e.app_version));
  p.push_back(pg::text(e.platform));
  p.push_back(pg::int4(i32(e.sig_rev)));
  p.push_back(pg::int4(i32(e.wire_rev)));
  p.push_back(pg::text(e.rejected));
  p.push_back(pg::text(rungs_text(e.rungs)));
  return p;
}

boost::asio::awaitable<void> insert_session_row(HistoryStore store, LiveSessionEntry entry) {
  auto conn = co_await history_store(store);
  if (!conn) {
    store.log("nilvo-signal: db insert failed: " + conn.error());
    co_return;
  }
  auto params = session_row_params(entry);
  std::string sql(kInsertSession);  // named: GCC 12 destroys co_await temporaries twice
  auto done = co_await conn->query(std::move(sql), std::move(params));
  if (!done) store.log("nilvo-signal: db insert failed: insert: " + done.error());
}

SessionHistory::SessionHistory(HistoryStore store, boost::asio::any_io_executor ex)
    : store_(std::move(store)), ex_(std::move(ex)) {}

void SessionHistory::insert_session_row(LiveSessionEntry entry) {
  if (!store_.enabled()) return;
  // The qualifier is needed because this member hides the free function of the same name. The
  // coroutine gets its own store and entry, so it does not depend on this object's lifetime, and
  // detached means that nothing waits for its result.
  boost::asio::co_spawn(ex_, signal_server::insert_session_row(store_, std::move(entry)),
                        boost::asio::detached);
}

std::shared_ptr<pg::Pool> make_hub_pool(const std::optional<std::string>& pg_url, ArchiveLog log) {
  if (!pg_url) return nullptr;
  auto pool = pg::Pool::create(*pg_url, pg::PoolOptions{});
  if (!pool) {
    if (!log) log = log_hub_line;
    log("nilvo-signal: bad NILVO_PG url: " + pool.error() + " (history disabled)");
    return nullptr;
  }
  return std::move(*pool);
}

std::shared_ptr<SessionHistory> make_session_history(const std::optional<std::string>& pg_url,
                                                     boost::asio::any_io_executor ex,
                                                     HistoryStoreOptions options) {
  // options.log is copied here, so options is still whole when it is moved into the store below.
  auto pool = make_hub_pool(pg_url, options.log);
  if (!pool) return nullptr;
  return std::make_shared<SessionHistory>(HistoryStore(std::move(pool), std::move(options)), std::move(ex));
}

}  // namespace nilvo::signal_server
