/*
 * Gives each test its own PostgreSQL cluster and a store whose clock, settings and log all lead
 * back to members of the fixture. Tests change now_ and config_, run coroutines to completion with
 * run(), and look at the outcome through sql(), count() and log_lines(). Store callbacks may run
 * on runtime threads, so the log and config share one mutex and the clock is atomic.
 */
#pragma once
// A test cluster with the session history on it: a runtime, a store with an injected clock,
// retention settings and captured log lines, and small SQL helpers.

#include "pg/testing/temp_cluster.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/history/session_store.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::signal_server::testing {

using testkit::eventually;

class HistoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = pg::testing::TempCluster::create();
    if (!made) NILVO_SKIP_UNLESS_CI() << "no PostgreSQL test cluster: " << made.error();
    cluster_.emplace(std::move(*made));
    auto pool = pg::Pool::create(cluster_->url());
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    store_ = make_store(false);
  }

  HistoryStore make_store(bool start_retention) {
    HistoryStoreOptions o;
    o.clock = [this] { return now_.load(); };
    o.log = [this](const std::string& line) {
      std::lock_guard lock(log_lock_);
      log_.push_back(line);
    };
    // Hands out a copy on every call, so set_config() also affects a store that already exists.
    o.config = [this] {
      std::lock_guard lock(log_lock_);
      return config_;
    };
    o.start_retention = start_retention;
    return HistoryStore(pool_, std::move(o));
  }

  // A copy, so the caller can walk the lines while background work adds more.
  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_lock_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(log_lock_);
    log_.clear();
  }
  void set_config(RetentionConfig c) {
    std::lock_guard lock(log_lock_);
    config_ = std::move(c);
  }

  // Blocks the calling thread until the coroutine ends; that is why the lambdas passed in may
  // capture locals by reference.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return rt_.block_on(std::move(work));
  }

  // Runs one statement on a connection of the store (creating the schema first); the rows,
  // or a test failure.
  pg::Result sql(std::string statement, std::vector<pg::Param> params = {}) {
    return run([&]() -> boost::asio::awaitable<pg::Result> {
      auto conn = co_await history_store(store_);
      // EXPECT and not ASSERT: ASSERT leaves with a plain return, which a coroutine does not
      // allow.
      EXPECT_TRUE(conn) << conn.error();
      if (!conn) co_return pg::Result();
      auto r = co_await conn->query(std::move(statement), std::move(params));
      EXPECT_TRUE(r) << r.error();
      co_return r ? *r : pg::Result();
    }());
  }
  // The condition is pasted into the SQL as it stands. -1 means that no count was read, and so
  // cannot pass for an empty table.
  std::int64_t count(const std::string& where = "TRUE") {
    return sql("SELECT count(*) FROM sessions WHERE " + where).int8(0, 0).value_or(-1);
  }

  // Declared first and so destroyed last: the store and pool go before the cluster they connect
  // to, and the runtime outlives them all.
  runtime::Runtime rt_{runtime::Runtime::Options{.worker_threads = 2}};
  std::optional<pg::testing::TempCluster> cluster_;
  std::shared_ptr<pg::Pool> pool_;
  HistoryStore store_;
  std::atomic<std::int64_t> now_{1767225600};  // 2026-01-01 00:00:00 UTC
  std::mutex log_lock_;
  std::vector<std::string> log_;
  RetentionConfig config_;
};

}  // namespace nilvo::signal_server::testing
