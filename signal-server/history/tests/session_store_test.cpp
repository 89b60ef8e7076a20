/*
 * Checks the way from a live session entry to a row in PostgreSQL: the fixed SQL texts, the
 * shortened rungs text, the conversion of values, and the schema set-up that comes before a
 * store's first use. The database cases insert through a store and read the columns back with
 * plain SQL. They also cover a table that lacks newer columns, a server that stops and returns,
 * and the retention task that a store can start on its first successful use.
 */
#include "signal-server/history/session_store.hpp"

#include "signal-server/history/tests/support/history_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

namespace nilvo::signal_server {
namespace {

using boost::asio::awaitable;
using testing::HistoryFixture;

// Pins the lengths in bytes, so an edit that makes either text longer or shorter fails here and
// has to be deliberate.
TEST(SessionStoreText, SchemaAndInsertAreTheFixedTexts) {
  EXPECT_EQ(kSessionsSchema.size(), 1176u);
  EXPECT_TRUE(kSessionsSchema.starts_with("\nCREATE TABLE IF NOT EXISTS sessions (\n"));
  EXPECT_EQ(kInsertSession.size(), 247u);
}

// An absent or empty list gives no text at all, so the column becomes NULL and not "[]". A zero ms
// and empty strings are left out, which makes a wholly empty rung {}.
TEST(SessionStoreText, RungsTextKeepsTheFirstEightWithBoundedTexts) {
  using R = signal::RungOutcome;
  struct Case {
    std::optional<std::vector<R>> rungs;
    std::optional<std::string> text;
  };
  std::vector<R> twenty(20, R{"quic-direct", 5, ""});
  std::string eight = "[";
  for (int i = 0; i < 8; ++i) eight += std::string(i ? "," : "") + R"({"rung":"quic-direct","ms":5})";
  eight += "]";
  // Limits at work: 20 rungs are cut to 8, a 30-byte name to 24 bytes, and 5000000000 ms to the
  // 32-bit maximum 4294967295. The last name has 25 bytes and ends in a two-byte character;
  // cutting at 24 would split it, so the result stops at 23.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {std::vector<R>{}, std::nullopt},
      {std::vector<R>{{"quic-direct", 850, "timed out"}, {"quic-turn", 120, ""}},
       R"([{"rung":"quic-direct","ms":850,"err":"timed out"},{"rung":"quic-turn","ms":120}])"},
      {std::vector<R>{{"a", 1, "x"}, {"b", 0, ""}, {"", 0, ""}}, R"([{"rung":"a","ms":1,"err":"x"},{"rung":"b"},{}])"},
      {twenty, eight},
      {std::vector<R>{{std::string(30, 'r'), 5000000000, "\"quoted\"\n"}},
       "[{\"rung\":\"" + std::string(24, 'r') + "\",\"ms\":4294967295,\"err\":\"\\\"quoted\\\"\\n\"}]"},
      {std::vector<R>{{std::string(23, 'r') + "\xc3\xa9", 0, ""}},
       "[{\"rung\":\"" + std::string(23, 'r') + "\"}]"},
  };
  for (auto& c : cases) EXPECT_EQ(rungs_text(c.rungs), c.text);
}

// A store without a pool answers with an error instead of a connection, and no history object is
// made for an absent or malformed url.
TEST(SessionStore, WithoutAPoolHistoryIsDisabled) {
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 1});
  auto error = rt.block_on([]() -> awaitable<std::string> {
    auto conn = co_await history_store(HistoryStore());
    co_return conn ? std::string("connected") : conn.error();
  }());
  EXPECT_EQ(error, "history is disabled");

  std::vector<std::string> lines;
  HistoryStoreOptions o;
  o.log = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_EQ(make_session_history(std::nullopt, rt.executor(), o), nullptr);
  EXPECT_EQ(make_session_history("postgresql://hub:hunter2@db/x?sslmode", rt.executor(), o), nullptr);
  // One line for two calls: an absent url is a normal set-up and logs nothing, only the malformed
  // one does. The checks below make sure that the line does not repeat the password from the url.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("nilvo-signal: bad NILVO_PG url: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" (history disabled)"));
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
}

// Connected 600 seconds before the fixture's clock, so a one-day window keeps it. Fields not set
// here keep their defaults, which the tests rely on for the NULL columns.
LiveSessionEntry entry(std::uint64_t id) {
  LiveSessionEntry e;
  e.id = id;
  e.connected_at = 1767225000;
  e.last_seen = 1767225100;
  e.ip = "203.0.113.7";
  e.plan = "unknown";
  return e;
}

class SessionStoreDb : public HistoryFixture {};

TEST_F(SessionStoreDb, SchemaRunsOnceAndConcurrentFirstRowsBothLand) {
  // The fixture builds the store but does not use it, so no schema statement has run yet.
  EXPECT_FALSE(store_.schema_ready());
  auto receiver = entry(1);
  receiver.role = "receiver";
  auto refused = entry(2);
  refused.rejected = "belowFloor";
  refused.ip = "";
  // Out of range for BIGINT; the row gets the cap of 2^50 instead.
  refused.bytes = std::numeric_limits<std::uint64_t>::max();
  // Has no positive value in a signed 32-bit column; it is stored with its bits unchanged and
  // reads back as -1.
  refused.sig_rev = 0xffffffffu;
  refused.wire_rev = 3;
  refused.user_sub = "sub-1";
  refused.username = "ann";
  refused.country = "NL";
  refused.rungs = std::vector<signal::RungOutcome>{{"quic-direct", 850, "timed out"}};
  run([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = boost::asio::co_spawn(ex, insert_session_row(store_, receiver), boost::asio::use_awaitable);
    auto b = boost::asio::co_spawn(ex, insert_session_row(store_, refused), boost::asio::use_awaitable);
    co_await std::move(a);
    co_await std::move(b);
  }());
  EXPECT_TRUE(store_.schema_ready());
  // GoogleTest evaluates the streamed message only on failure, when there is a first line to show.
  EXPECT_TRUE(log_lines().empty()) << log_lines()[0];

  auto r = sql("SELECT session_id, role, transport, rungs, bytes, disconnected_at, ip, rejected, "
               "sig_rev, wire_rev, user_sub, username, country, plan FROM sessions ORDER BY session_id");
  // The columns below are numbered by their place in the SELECT, and sorting by session_id makes
  // row 0 the receiver and row 1 the refused client.
  ASSERT_EQ(r.rows(), 2);
  EXPECT_EQ(r.text(0, 1), "receiver");
  EXPECT_TRUE(r.is_null(0, 2));
  EXPECT_TRUE(r.is_null(0, 3));
  EXPECT_EQ(r.int8(0, 4), 0);
  // The entry's last_seen is what ends up as disconnected_at.
  EXPECT_EQ(r.int8(0, 5), 1767225100);
  EXPECT_EQ(r.text(0, 6), "203.0.113.7");
  EXPECT_TRUE(r.is_null(1, 1));
  EXPECT_TRUE(r.is_null(1, 6)) << "an empty address is stored as NULL";
  EXPECT_EQ(r.text(1, 7), "belowFloor");
  EXPECT_EQ(r.int8(1, 4), std::int64_t{1} << 50);
  EXPECT_EQ(r.int8(1, 8), -1) << "the same 32 bits";
  EXPECT_EQ(r.int8(1, 9), 3);
  EXPECT_EQ(r.text(1, 3), R"([{"rung":"quic-direct","ms":850,"err":"timed out"}])");
  EXPECT_EQ(r.text(1, 10), "sub-1");
  EXPECT_EQ(r.text(1, 11), "ann");
  EXPECT_EQ(r.text(1, 12), "NL");
  EXPECT_EQ(r.text(1, 13), "unknown");
  EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE tablename = 'sessions' AND indexname LIKE "
                "'idx_sessions_%'").int8(0, 0), 3);
}

TEST_F(SessionStoreDb, TableOfAnEarlierBuildGainsTheNewColumns) {
  run([&]() -> awaitable<void> {
    // Takes a connection straight from the pool: sql() goes through the store, which would create
    // the current table before the old one could be made.
    auto conn = co_await pool_->acquire();
    EXPECT_TRUE(conn);
    std::string old_table =
        "CREATE TABLE sessions (id BIGSERIAL PRIMARY KEY, session_id BIGINT, user_sub TEXT, "
        "username TEXT, plan TEXT NOT NULL DEFAULT 'free', ip TEXT, country TEXT, city TEXT, "
        "role TEXT, transport TEXT, bytes BIGINT NOT NULL DEFAULT 0, connected_at BIGINT NOT "
        "NULL, disconnected_at BIGINT); INSERT INTO sessions (session_id, connected_at) VALUES (7, 1);";
    auto made = co_await conn->run_script(std::move(old_table));
    EXPECT_TRUE(made) << made.error();
  }());
  // This is the store's first use, so the schema runs now and has to add the six columns to the
  // existing table. The old row survives with NULL in them.
  auto r = sql("SELECT app_version, platform, sig_rev, wire_rev, rejected, rungs FROM sessions");
  ASSERT_EQ(r.rows(), 1);
  for (int c = 0; c < 6; ++c) EXPECT_TRUE(r.is_null(0, c)) << c;
}

TEST_F(SessionStoreDb, DatabaseGoingAwayIsLoggedAndTheStoreRecovers) {
  auto history = std::make_shared<SessionHistory>(store_, rt_.executor());
  auto insert = [&](std::uint64_t id) {
    run(insert_session_row(store_, entry(id)));
  };
  insert(1);
  ASSERT_EQ(count(), 1);

  ASSERT_TRUE(cluster_->stop());
  insert(2);
  // Unlike the awaited insert above, this returns before the row is tried, so its log line has to
  // be waited for.
  history->insert_session_row(entry(3));  // the hub's hand-off: must not block or throw
  ASSERT_TRUE(testing::eventually([&] { return log_lines().size() >= 2; }));
  for (auto& line : log_lines()) {
    EXPECT_TRUE(line.starts_with("nilvo-signal: db insert failed: pg pool: ")) << line;
    EXPECT_EQ(line.find(cluster_->password()), std::string::npos) << line;
  }

  ASSERT_TRUE(cluster_->start());
  clear_log();
  insert(4);
  EXPECT_TRUE(log_lines().empty());
  // Rows 1 and 4. The two inserts made while the server was down are dropped, not kept for a
  // retry.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(count("session_id = 4"), 1);
}

TEST_F(SessionStoreDb, FirstSuccessfulUseStartsTheRetentionTaskOnce) {
  auto store = make_store(true);
  RetentionConfig purge;
  purge.retain_days = 1;
  // Set before the new store is first used, because the retention task may read it straight away.
  set_config(purge);
  auto old = entry(1);
  old.connected_at = static_cast<std::uint64_t>(now_.load() - 2 * 86400);
  auto recent = entry(2);
  recent.connected_at = static_cast<std::uint64_t>(now_.load() - 3600);
  // Both rows go in through the fixture's own store, made without the retention task, so nothing
  // can prune them early.
  run(insert_session_row(store_, old));
  run(insert_session_row(store_, recent));
  EXPECT_FALSE(store.retention_started());

  run(insert_session_row(store, entry(3)));
  EXPECT_TRUE(store.retention_started());
  // The pass runs in the background after the insert has returned. It removes only the two-day-old
  // row, leaving 2 of 3.
  ASSERT_TRUE(testing::eventually([&] { return !log_lines().empty(); }));
  EXPECT_EQ(log_lines()[0], "nilvo-signal: db: pruned 1 session row(s) past the retention window");
  EXPECT_EQ(count(), 2);
  // The task reaches the clock, config and log through callbacks into this fixture, so it must end
  // before the fixture does.
  store.stop_retention();
}

}  // namespace
}  // namespace nilvo::signal_server
