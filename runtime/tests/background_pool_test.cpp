// The background pool: its threads run the work posted to it, each at the given number of nice
// steps below the thread that made the pool, and, sharing one processor with a thread of the
// normal priority, get the smaller share of it (counted in work done, not in time).
#include "runtime/background_pool.hpp"

#include "runtime/named_thread.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace nilvo::runtime {
namespace {

int this_thread_nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

TEST(BackgroundPool, RunsWorkOnItsThreadsAtTheLowerPriority) {
  const int base = this_thread_nice();
  struct Case {
    std::size_t threads;
    int nice;
    int expected;
  } cases[] = {{1, 0, base}, {2, 5, std::min(19, base + 5)}, {3, 10, std::min(19, base + 10)}, {1, 40, 19}};
  for (const auto& c : cases) {
    BackgroundPool pool({.threads = c.threads, .nice = c.nice});
    EXPECT_EQ(pool.thread_count(), c.threads);
    // One job per thread, each held until all have started: every thread shows its value.
    std::atomic<std::size_t> started{0};
    std::mutex mu;
    std::set<int> nices;
    std::set<std::thread::id> ids;
    std::promise<void> all;
    for (std::size_t i = 0; i < c.threads; ++i) {
      boost::asio::post(pool.executor(), [&] {
        {
          std::lock_guard lock(mu);
          nices.insert(this_thread_nice());
          ids.insert(std::this_thread::get_id());
        }
        if (started.fetch_add(1) + 1 == c.threads) all.set_value();
        while (started.load() < c.threads) std::this_thread::yield();
      });
    }
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.nice;
    EXPECT_EQ(ids.size(), c.threads);
    EXPECT_EQ(nices, std::set<int>{c.expected}) << "nice " << c.nice;
    EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
  }
  EXPECT_EQ(this_thread_nice(), base);  // the creating thread keeps its own
}

// A spinning job on the pool and a spinning thread of our own priority, both on one processor:
// once the normal thread has done its count, the pool's has done far less (at nice 10 a tenth
// of the share; a pool at our priority would have done about as much).
TEST(BackgroundPool, YieldsAProcessorToNormalThreads) {
  cpu_set_t one;
  CPU_ZERO(&one);
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  CPU_SET(cpu, &one);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> background_count{0};
  std::atomic<std::uint64_t> normal_count{0};
  constexpr std::uint64_t kCount = 200'000'000;
  std::uint64_t background_meanwhile = 0;
  {
    BackgroundPool pool({.threads = 1, .nice = 10});
    std::promise<void> pinned;
    boost::asio::post(pool.executor(), [&] {
      (void)::sched_setaffinity(0, sizeof one, &one);
      pinned.set_value();
      while (!stop.load(std::memory_order_relaxed)) background_count.fetch_add(1, std::memory_order_relaxed);
    });
    pinned.get_future().wait();
    NamedThread normal("test-normal", [&] {
      (void)::sched_setaffinity(0, sizeof one, &one);
      const std::uint64_t at = background_count.load();
      while (normal_count.fetch_add(1, std::memory_order_relaxed) + 1 < kCount) {
      }
      background_meanwhile = background_count.load() - at;
      stop = true;
    });
  }
  // The same loop on both sides: equal shares would leave the two counts alike.
  EXPECT_LT(background_meanwhile, kCount / 3) << "background " << background_meanwhile;
}

}  // namespace
}  // namespace nilvo::runtime
