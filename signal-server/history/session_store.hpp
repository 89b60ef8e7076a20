#pragma once
// The hub's session history in PostgreSQL: one row per finished `/ws` session in the table
// `sessions`, written by a task of its own when the session ends.
//
//   auto history = make_session_history(config.pg_url, runtime.executor());  // nullptr: off
//   services.history = history;        // the hub hands finished sessions to it
//
// `HistoryStore` is the handle every part of the hub that needs the database holds (copies
// share one state): the optional pool, the once-only schema set-up and the retention-started
// flag. `history_store` hands out a pooled connection; its first success in the process
// creates the schema and starts the retention task (retention.hpp).

#include "pg/pool.hpp"
#include "signal-server/history/archive.hpp"
#include "signal-server/hub_state.hpp"
#include "signal/message.hpp"

#include "runtime/mutex.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal_server {

// The schema batch (one simple-query request) and the row insert.
extern const std::string_view kSessionsSchema;
extern const std::string_view kInsertSession;

// What the retention pass reads at every pass (retention.hpp reads it from the environment).
struct RetentionConfig {
  std::optional<std::filesystem::path> archive_dir;  // present: archive mode
  std::int64_t retain_days = 90;                     // purge mode; 0: no purge
  std::int64_t archive_days = 30;                    // archive mode; at least 7
};

struct HistoryStoreOptions {
  // Unix seconds now (the retention cutoff); default: the system clock, 0 before 1970.
  std::function<std::int64_t()> clock;
  // Log lines, without the line break; default: standard error.
  ArchiveLog log;
  // Read at every retention pass; default: from the environment.
  std::function<RetentionConfig()> config;
  // Pause between the end of one retention pass and the start of the next.
  std::chrono::milliseconds retention_interval = std::chrono::seconds(3600);
  // Whether the first successful `history_store` starts the retention task.
  bool start_retention = true;
};

class HistoryStore {
 public:
  // Without a pool: history is disabled.
  HistoryStore();
  explicit HistoryStore(std::shared_ptr<pg::Pool> pool, HistoryStoreOptions options = {});

  const std::shared_ptr<pg::Pool>& pool() const;
  bool enabled() const { return pool() != nullptr; }
  bool schema_ready() const;
  bool retention_started() const;

  std::int64_t now() const;
  void log(const std::string& line) const;
  RetentionConfig config() const;
  std::chrono::milliseconds retention_interval() const;

  // Stops the retention task, if it runs (shutdown and tests).
  void stop_retention() const;

  struct Shared;
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// A pooled connection. Errors: "history is disabled", "pg pool: ..." and "pg schema: ...".
boost::asio::awaitable<std::expected<pg::Conn, std::string>> history_store(HistoryStore store);

// Starts the retention task on `ex` unless it runs already (the first successful
// `history_store` calls it).
void start_retention(const HistoryStore& store, boost::asio::any_io_executor ex);

// Writes one finished session's row; failures are logged after "nilvo-signal: db insert
// failed: ". Run it as a task of its own.
boost::asio::awaitable<void> insert_session_row(HistoryStore store, LiveSessionEntry entry);

// The 18 bound values of the insert, in parameter order.
std::vector<pg::Param> session_row_params(const LiveSessionEntry& entry);
// The stored form of a connect ladder: compact JSON of at most 8 rungs; nullopt when empty.
std::optional<std::string> rungs_text(const std::optional<std::vector<signal::RungOutcome>>& rungs);

// The hub's history seam: hands each finished session to `insert_session_row` on `ex`.
class SessionHistory final : public HistorySink {
 public:
  SessionHistory(HistoryStore store, boost::asio::any_io_executor ex);
  void insert_session_row(LiveSessionEntry entry) override;
  const HistoryStore& store() const { return store_; }

 private:
  HistoryStore store_;
  boost::asio::any_io_executor ex_;
};

// The history seam for the hub's NILVO_PG value: nullptr (history off) when it is absent, or
// when it does not parse, after logging "nilvo-signal: bad NILVO_PG url: <why> (history
// disabled)". The pool holds 16 connections and waits at most 30 s for one.
std::shared_ptr<SessionHistory> make_session_history(const std::optional<std::string>& pg_url,
                                                     boost::asio::any_io_executor ex,
                                                     HistoryStoreOptions options = {});

// The hub's one PostgreSQL pool for its NILVO_PG value (shared by the session history and the
// tag store): nullptr when the value is absent, or when it does not parse, after logging the
// "bad NILVO_PG url" line above through `log` (default: the hub's log).
std::shared_ptr<pg::Pool> make_hub_pool(const std::optional<std::string>& pg_url, ArchiveLog log = {});

}  // namespace nilvo::signal_server
