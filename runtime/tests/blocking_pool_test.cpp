#include "runtime/blocking_pool.hpp"

#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nilvo::runtime {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<int> add_blocking(BlockingPool& pool, boost::asio::io_context& io,
                                         bool& resumed_on_runtime) {
  int v = co_await run_blocking(pool, [&] {
    // The job itself is off the runtime.
    return io.get_executor().running_in_this_thread() ? -1 : 20 + 22;
  });
  resumed_on_runtime = io.get_executor().running_in_this_thread();
  co_return v;
}

boost::asio::awaitable<std::string> throws_blocking(BlockingPool& pool) {
  co_return co_await run_blocking(pool, []() -> std::string { throw std::runtime_error("disk"); });
}

boost::asio::awaitable<void> void_blocking(BlockingPool& pool, std::atomic<int>& n) {
  co_await run_blocking(pool, [&] { ++n; });
}

TEST(BlockingPool, RunsOffTheRuntimeAndResumesOnIt) {
  BlockingPool pool;
  Runtime rt(testing::test_options());
  bool resumed = false;
  EXPECT_EQ(rt.block_on(add_blocking(pool, rt.context(), resumed)), 42);
  EXPECT_TRUE(resumed);
  EXPECT_THROW(rt.block_on(throws_blocking(pool)), std::runtime_error);
  std::atomic<int> n{0};
  rt.block_on(void_blocking(pool, n));
  EXPECT_EQ(n.load(), 1);
}

TEST(BlockingPool, GlobalPoolServesPlainRunBlocking) {
  Runtime rt(testing::test_options());
  auto v = rt.block_on([]() -> boost::asio::awaitable<int> {
    co_return co_await run_blocking([] { return 5; });
  }());
  EXPECT_EQ(v, 5);
}

// Where the job of run_short ran (true: on the runtime itself) and what the caller got.
boost::asio::awaitable<std::pair<bool, int>> short_job(boost::asio::io_context& io, bool is_short) {
  bool inline_run = false;
  int v = co_await run_short(is_short, [&] {
    inline_run = io.get_executor().running_in_this_thread();
    return 7;
  });
  co_return std::pair{inline_run, v};
}

TEST(BlockingPool, RunShortRunsInlineOnlyWhenToldTheJobIsShort) {
  Runtime rt(testing::test_options());
  for (bool is_short : {true, false}) {
    SCOPED_TRACE(is_short);
    auto [inline_run, v] = rt.block_on(short_job(rt.context(), is_short));
    EXPECT_EQ(inline_run, is_short);
    EXPECT_EQ(v, 7);
    auto throwing = [is_short]() -> boost::asio::awaitable<void> {
      co_await run_short(is_short, [] { throw std::runtime_error("disk"); });
    };
    EXPECT_THROW(rt.block_on(throwing()), std::runtime_error);
  }
}

TEST(BlockingPool, GrowsOnDemandAndIdleThreadsLeave) {
  BlockingPool pool(BlockingPool::Options{.max_threads = 512, .idle_timeout = 50ms});
  constexpr int jobs = 24;
  std::latch all_running(jobs);
  std::latch release(1);
  for (int i = 0; i < jobs; ++i) {
    BlockingPool::Job job = [&] {
      all_running.count_down();
      release.wait();
    };
    ASSERT_TRUE(pool.submit(std::move(job)));
  }
  all_running.wait();  // only possible with one thread per blocked job
  EXPECT_EQ(pool.thread_count(), std::size_t(jobs));
  release.count_down();
  EXPECT_TRUE(testing::eventually_blocking([&] { return pool.thread_count() == 0; }));
  // A later job brings a thread back.
  std::atomic<bool> ran{false};
  BlockingPool::Job job = [&] { ran = true; };
  ASSERT_TRUE(pool.submit(std::move(job)));
  EXPECT_TRUE(testing::eventually_blocking([&] { return ran.load(); }));
}

// The process-wide pool is never stopped: a thread of it that leaves after its idle time-out must
// not stay behind unjoined until the process ends (the race detector's tree reports such a thread
// as leaked when this test's process exits).
TEST(BlockingPool, ANeverStoppedPoolLeavesNoThreadUnjoined) {
  static auto* const pool = new BlockingPool(BlockingPool::Options{.max_threads = 4, .idle_timeout = 20ms});
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    BlockingPool::Job job = [&] { ++ran; };
    ASSERT_TRUE(pool->submit(std::move(job)));
  }
  EXPECT_TRUE(testing::eventually_blocking([&] { return ran.load() == 3 && pool->thread_count() == 0; }));
  // Like BlockingPool::global(), deliberately never destroyed; no later job comes to reap.
}

TEST(BlockingPool, QueuesJobsBeyondTheThreadLimit) {
  BlockingPool pool(BlockingPool::Options{.max_threads = 2, .idle_timeout = 10s});
  std::latch release(1);
  std::mutex m;
  std::vector<int> order;
  for (int i = 0; i < 2; ++i) {
    BlockingPool::Job job = [&] { release.wait(); };
    ASSERT_TRUE(pool.submit(std::move(job)));
  }
  for (int i = 0; i < 10; ++i) {
    BlockingPool::Job job = [&, i] {
      std::lock_guard l(m);
      order.push_back(i);
    };
    ASSERT_TRUE(pool.submit(std::move(job)));
  }
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_TRUE(testing::eventually_blocking([&] { return pool.queued_count() == 10; }));
  release.count_down();
  ASSERT_TRUE(testing::eventually_blocking([&] {
    std::lock_guard l(m);
    return order.size() == 10;
  }));
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(BlockingPool, RuntimeTeardownWaitsForRunningJobs) {
  BlockingPool pool;
  std::atomic<bool> finished{false};
  std::latch started(1);
  {
    Runtime rt(testing::test_options());
    rt.start();
    rt.spawn_detached([](BlockingPool& p, std::latch& s, std::atomic<bool>& f) -> boost::asio::awaitable<void> {
      co_await run_blocking(p, [&] {
        s.count_down();
        std::this_thread::sleep_for(20ms);
        f = true;
      });
    }(pool, started, finished));
    started.wait();
  }  // the io_context waits for the job before it goes
  EXPECT_TRUE(finished.load());
}

// Every index once; never more calls at a time than asked; each worker's calls one after another.
TEST(ParallelFor, VisitsEveryIndexOnceWithinTheBound) {
  struct Case {
    std::size_t count, parallelism, max_threads;
  };
  for (const Case c : {Case{0, 4, 8}, Case{1, 4, 8}, Case{100, 1, 8}, Case{100, 4, 8}, Case{300, 16, 3}}) {
    BlockingPool pool(BlockingPool::Options{c.max_threads, std::chrono::seconds(10)});
    std::vector<std::atomic<int>> seen(c.count);
    std::vector<std::atomic<int>> in_worker(std::max<std::size_t>(c.parallelism, 1));
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<bool> overlap{false};
    parallel_for(pool, c.count, c.parallelism, [&](std::size_t i, std::size_t w) {
      if (in_worker.at(w).fetch_add(1) != 0) overlap = true;
      const int now = running.fetch_add(1) + 1;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(100us);
      seen.at(i).fetch_add(1);
      running.fetch_sub(1);
      in_worker[w].fetch_sub(1);
    });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    EXPECT_LE(peak.load(), static_cast<int>(c.parallelism));
    EXPECT_FALSE(overlap.load());
  }
}

// Called from inside the pool's only thread, the work still finishes: it never waits for a
// helper that cannot start.
TEST(ParallelFor, FinishesWhenNoHelperCanStart) {
  BlockingPool pool(BlockingPool::Options{1, std::chrono::seconds(10)});
  std::atomic<int> sum{0};
  std::latch done(1);
  ASSERT_TRUE(pool.submit([&] {
    parallel_for(pool, 50, 8, [&](std::size_t i, std::size_t) { sum += static_cast<int>(i); });
    done.count_down();
  }));
  done.wait();
  EXPECT_EQ(sum.load(), 49 * 50 / 2);
}

}  // namespace
}  // namespace nilvo::runtime
