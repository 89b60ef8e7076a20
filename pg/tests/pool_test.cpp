#include "pg/pool.hpp"
#include "pg/testing/temp_cluster.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

namespace nilvo::pg {
namespace {

using boost::asio::awaitable;

TEST(ConnSettings, NamesTheServerWithoutThePassword) {
  struct Case {
    const char* text;
    const char* describe;
  };
  const Case cases[] = {
      {"postgresql://hub:s3cr%21t@db.example:5433/nilvo", "hub@db.example:5433/nilvo"},
      {"host=10.0.0.1 port=6000 user=hub password='p w' dbname=x", "hub@10.0.0.1:6000/x"},
      {"postgres://hub:topsecret@localhost/h?sslmode=disable", "hub@localhost/h"},
  };
  for (const auto& c : cases) {
    auto s = ConnSettings::parse(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->describe(), c.describe);
    bool timeout = false;
    for (auto& [k, v] : s->options()) timeout |= k == "connect_timeout";
    EXPECT_TRUE(timeout) << "a connect time-out is always set";
  }
  auto s = ConnSettings::parse("postgresql://hub:s3cr%21t@db/x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->scrub("password s3cr!t or s3cr%21t\nhere"), "password *** or *** here");
}

TEST(ConnSettings, ParseErrorsNeverShowThePassword) {
  const char* bad[] = {
      "postgresql://hub:hunter2@db/x?sslmode",
      "postgresql://hub:hunter2@db/x?bogus_option=1",
      "host=db password=hunter2 nonsense",
      "postgresql://hub:hunter2@db/x?password=hunter2%zz",
  };
  for (auto* text : bad) {
    auto s = ConnSettings::parse(text);
    ASSERT_FALSE(s) << text;
    EXPECT_FALSE(s.error().empty());
    EXPECT_EQ(s.error().find("hunter2"), std::string::npos) << s.error();
  }
}

class PoolTest : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> work) {
    return rt_.block_on(std::move(work));
  }
  runtime::Runtime rt_{runtime::Runtime::Options{.worker_threads = 2}};
};

TEST_F(PoolTest, ConnectsLazilyAndBindsEveryValueAsAParameter) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  auto pool = Pool::create(cluster.url());
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->open_count(), 0u);
  EXPECT_EQ((*pool)->describe().find(cluster.password()), std::string::npos);

  run([&]() -> awaitable<void> {
    auto conn = co_await (*pool)->acquire();
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) co_return;
    auto made = co_await conn->run_script("CREATE TABLE t (id BIGINT, name TEXT); CREATE INDEX ON t(id);");
    EXPECT_TRUE(made) << made.error();
    const std::string evil = "x'); DROP TABLE t; --";
    const std::vector<std::int64_t> ids{1, 2};
    for (auto id : ids) {
      std::vector<Param> params;
      params.push_back(int8(id));
      params.push_back(text(id == 1 ? std::optional<std::string>(evil) : std::nullopt));
      auto ins = co_await conn->query("INSERT INTO t (id, name) VALUES ($1, $2)", std::move(params));
      EXPECT_TRUE(ins) << ins.error();
      if (ins) {
        EXPECT_EQ(ins->affected_rows(), 1u);
      }
    }
    std::vector<Param> any_ids(1, int8_array(ids));
    auto rows = co_await conn->query("SELECT id, name FROM t WHERE id = ANY($1) ORDER BY id",
                                     std::move(any_ids));
    EXPECT_TRUE(rows) << rows.error();
    if (!rows) co_return;
    EXPECT_EQ(rows->rows(), 2);
    EXPECT_EQ(rows->int8(0, 0), 1);
    EXPECT_EQ(rows->text(0, 1), evil);
    EXPECT_TRUE(rows->is_null(1, 1));
    EXPECT_EQ(rows->opt_text(1, 1), std::nullopt);

    std::vector<Param> one(1, int4(1));
    auto bad = co_await conn->query("SELECT * FROM missing_table WHERE a = $1", std::move(one));
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_NE(bad.error().find("missing_table"), std::string::npos) << bad.error();
    }
    // The connection survives a failed statement and goes back to the pool.
    EXPECT_FALSE(conn->broken());
  }());
  EXPECT_EQ((*pool)->open_count(), 1u);
  EXPECT_EQ((*pool)->idle_count(), 1u);
}

TEST_F(PoolTest, WaitsForAFreeConnectionAndTimesOut) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  auto pool = Pool::create(cluster.url(), {.max_connections = 2,
                                           .acquire_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(pool);
  run([&]() -> awaitable<void> {
    auto a = co_await (*pool)->acquire();
    auto b = co_await (*pool)->acquire();
    EXPECT_TRUE(a && b);
    auto c = co_await (*pool)->acquire();
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error(), "timed out waiting for a free connection");
    }
    a = std::unexpected(std::string("dropped"));  // gives one back
    auto d = co_await (*pool)->acquire();
    EXPECT_TRUE(d);
  }());
  EXPECT_EQ((*pool)->open_count(), 2u);
}

TEST_F(PoolTest, RecoversWhenTheServerGoesAwayAndComesBack) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  auto pool = Pool::create(cluster.url());
  ASSERT_TRUE(pool);
  auto select_one = [&]() -> awaitable<std::expected<std::string, std::string>> {
    auto conn = co_await (*pool)->acquire();
    if (!conn) co_return std::unexpected("acquire: " + conn.error());
    std::vector<Param> p(1, int4(41));
    auto r = co_await conn->query("SELECT $1::int + 1", std::move(p));
    if (!r) co_return std::unexpected("query: " + r.error());
    co_return std::string(r->text(0, 0));
  };
  EXPECT_EQ(run(select_one()), "42");
  EXPECT_EQ((*pool)->idle_count(), 1u);

  // A connection held across the shutdown breaks and is not put back.
  std::optional<Conn> held;
  run([&]() -> awaitable<void> {
    auto c = co_await (*pool)->acquire();
    if (c) held.emplace(std::move(*c));
  }());
  ASSERT_TRUE(held);

  ASSERT_TRUE(cluster.stop());
  auto down = run(select_one());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("acquire: ")) << down.error();
  EXPECT_EQ(down.error().find(cluster.password()), std::string::npos) << down.error();
  auto failed = run([&]() -> awaitable<bool> { co_return bool(co_await held->query("SELECT 1")); }());
  EXPECT_FALSE(failed);
  EXPECT_TRUE(held->broken());
  held.reset();
  EXPECT_EQ((*pool)->open_count(), 0u);

  ASSERT_TRUE(cluster.start());
  EXPECT_EQ(run(select_one()), "42");

  // An idle connection whose server restarted is replaced, not handed out dead.
  ASSERT_EQ((*pool)->idle_count(), 1u);
  ASSERT_TRUE(cluster.stop());
  ASSERT_TRUE(cluster.start());
  EXPECT_EQ(run(select_one()), "42");
  EXPECT_EQ((*pool)->open_count(), 1u);
}

// An idempotent schema script run a second time (every hub restart does it) draws "already
// exists, skipping" notices from the server: they are dropped, never on standard error; a
// server WARNING becomes a warning event.
TEST_F(PoolTest, ServerNoticesNeverReachTheTerminal) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  auto pool = Pool::create(cluster.url());
  ASSERT_TRUE(pool);
  std::mutex lock;
  std::vector<runtime::Event> seen;
  auto sub = runtime::subscribe_events([&](const runtime::Event& e) {
    std::lock_guard g(lock);
    if (e.category == "pg") seen.push_back(e);
  });
  char path[] = "/tmp/nilvo-pg-stderr-XXXXXX";
  const int capture = ::mkstemp(path);
  ASSERT_GE(capture, 0);
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(capture, 2);
  run([&]() -> awaitable<void> {
    auto conn = co_await (*pool)->acquire();
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) co_return;
    for (int i = 0; i < 2; ++i) {
      auto made = co_await conn->run_script("CREATE TABLE IF NOT EXISTS twice (id BIGINT);");
      EXPECT_TRUE(made) << made.error();
    }
    auto warned = co_await conn->run_script("DO $$ BEGIN RAISE WARNING 'careful'; END $$;");
    EXPECT_TRUE(warned) << warned.error();
  }());
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(capture);
  std::ifstream f(path);
  const std::string printed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ::unlink(path);
  EXPECT_EQ(printed.find("NOTICE"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("WARNING"), std::string::npos) << printed;
  std::lock_guard g(lock);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, runtime::EventLevel::warning);
  EXPECT_EQ(seen[0].text, "pg: WARNING: careful");
}

TEST_F(PoolTest, RefusedSignInNamesNoPassword) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  std::string url = cluster.url();
  url.replace(url.find(cluster.password()), cluster.password().size(), "wrong-Pa55word");
  auto pool = Pool::create(url);
  ASSERT_TRUE(pool);
  auto error = run([&]() -> awaitable<std::string> {
    auto conn = co_await (*pool)->acquire();
    co_return conn ? std::string("connected") : conn.error();
  }());
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
  EXPECT_EQ(error.find("wrong-Pa55word"), std::string::npos);
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace nilvo::pg
