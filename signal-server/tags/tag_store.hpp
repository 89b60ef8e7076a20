#pragma once
// The tag service's shared state and its five tables in PostgreSQL: claimed tags, contacts,
// file offers, chat messages and per-account profile keys.
//
//   auto store = std::make_shared<TagStore>(pool);     // one per hub, only with a pool
//   auto conn = co_await tag_db_client(store);         // std::expected<pg::Conn, HttpResponse>
//
// The first `tag_db_client` runs the schema text once (one simple-query exchange; a failure is
// answered 500 "tag schema: ..." and tried again by the next request) and starts the hourly
// housekeeping task, which expires old offers and removes old offers and messages. The
// schema never alters a table that exists.
//
// Times in the BIGINT columns are whole Unix seconds; `profile_keys` keeps database
// timestamps. Columns ending in `_sub` hold account subjects; no foreign keys.

#include "net/http_reply.hpp"
#include "pg/pool.hpp"

#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nilvo::signal_server {

// The ten statements of the schema, in order.
extern const std::string_view kTagSchema;

// One per-user rate bucket (tag_guard.hpp).
struct RateBucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last;
};

struct RateBuckets {
  std::mutex lock;
  std::unordered_map<std::string, RateBucket> map;  // "<bucket>:<subject>"
};

struct TagStore {
  explicit TagStore(std::shared_ptr<pg::Pool> p) : pool(std::move(p)) {}
  TagStore(const TagStore&) = delete;
  TagStore& operator=(const TagStore&) = delete;
  ~TagStore();

  std::shared_ptr<pg::Pool> pool;
  runtime::Mutex schema_lock;            // the once-cell's single permit
  std::atomic<bool> schema_ready{false};  // set once the schema ran; never unset
  RateBuckets rate_buckets;
  std::atomic<bool> housekeeping_started{false};
  // The offers' clock in Unix seconds (tests set it); unset: the system clock.
  std::function<std::int64_t()> clock;
  std::int64_t now() const;
  // How long housekeeping sleeps between passes (tests shorten it).
  std::chrono::milliseconds housekeeping_interval = std::chrono::seconds(3600);

  // The housekeeping task's handle, so that the store can stop it (shutdown, tests).
  std::mutex task_lock;
  std::optional<runtime::Task<void>> housekeeping;
};

// A pooled client for a tag handler, or the complete error reply: 500 "pg pool: <error>" or
// 500 "tag schema: <error>".
boost::asio::awaitable<std::expected<pg::Conn, net::HttpResponse>> tag_db_client(std::shared_ptr<TagStore> store);

// The caller's own tag; none when the account has claimed none; or the database error.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> tag_of_user(pg::Conn& conn,
                                                                                          std::string user_sub);

// One housekeeping pass at Unix time `now`: the four statements in order, each failure
// skipped. Nothing is reported.
boost::asio::awaitable<void> tag_housekeeping_pass(pg::Conn& conn, std::int64_t now);

// Endless: a pass (with a fresh pooled client; none skips the pass), then `interval` of sleep.
boost::asio::awaitable<void> tag_housekeeping(std::weak_ptr<TagStore> store, std::chrono::milliseconds interval);

}  // namespace nilvo::signal_server
