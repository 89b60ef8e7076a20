#include "runtime/mutex.hpp"

#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nilvo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::sleep_for;

// Coroutines take what they use as parameters: a capturing lambda's closure dies before its
// coroutine resumes.
boost::asio::awaitable<void> lock_and_record(Mutex& mutex, std::mutex& order_mutex,
                                             std::vector<int>& order, int i) {
  auto g = co_await mutex.lock();
  std::lock_guard l(order_mutex);
  order.push_back(i);
}

boost::asio::awaitable<void> lock_and_count(Mutex& mutex, std::atomic<int>& served) {
  auto g = co_await mutex.lock();
  ++served;
}

TEST(Mutex, GrantsLocksInRequestOrder) {
  Runtime rt(testing::test_options());
  Mutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto first = co_await mutex.lock();
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 20; ++i) {
      tasks.push_back(rt.spawn(lock_and_record(mutex, order_mutex, order, i)));
      // Each waiter queues before the next one is started.
      EXPECT_TRUE(co_await eventually([&, i] { return mutex.waiting() == std::size_t(i) + 1; }));
    }
    EXPECT_FALSE(mutex.try_lock());
    first.unlock();
    for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
  }());
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Mutex, AbortedWaiterLeavesQueueOthersStillServed) {
  Runtime rt(testing::test_options());
  Mutex mutex;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto held = co_await mutex.lock();
    std::atomic<int> served{0};
    auto a = rt.spawn(lock_and_count(mutex, served));
    EXPECT_TRUE(co_await eventually([&] { return mutex.waiting() == 1; }));
    auto b = rt.spawn(lock_and_count(mutex, served));
    EXPECT_TRUE(co_await eventually([&] { return mutex.waiting() == 2; }));
    auto c = rt.spawn(lock_and_count(mutex, served));
    EXPECT_TRUE(co_await eventually([&] { return mutex.waiting() == 3; }));
    b.abort();
    auto rb = co_await b.join();
    EXPECT_FALSE(rb);
    EXPECT_TRUE(testing::is_aborted(rb));
    EXPECT_EQ(mutex.waiting(), 2u);
    held.unlock();
    EXPECT_TRUE(co_await a.join());
    EXPECT_TRUE(co_await c.join());
    EXPECT_EQ(served.load(), 2);
  }());
  EXPECT_FALSE(mutex.is_locked());
}

// A free mutex is taken without a trip through the scheduler; a task that keeps taking it
// still yields now and then and still ends when aborted.
TEST(Mutex, TaskLockingAFreeMutexInALoopCanBeAborted) {
  Runtime rt(testing::test_options());
  Mutex mutex;
  std::atomic<long> rounds{0};
  auto spinner = rt.spawn([](Mutex& m, std::atomic<long>& n) -> boost::asio::awaitable<void> {
    for (;;) {
      auto g = co_await m.lock();
      ++n;
    }
  }(mutex, rounds));
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    // Other tasks still get their turn while it spins.
    EXPECT_TRUE(co_await eventually([&] { return rounds.load() > 1000; }));
    spinner.abort();
    auto joined = spinner.join();
    EXPECT_TRUE(testing::is_aborted(co_await std::move(joined)));
  }());
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Mutex, GuardMovesAndUnlocksOnce) {
  Runtime rt(testing::test_options());
  Mutex mutex;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto g1 = co_await mutex.lock();
    Mutex::Guard g2 = std::move(g1);
    EXPECT_FALSE(g1.owns_lock());
    EXPECT_TRUE(mutex.is_locked());
    g1.unlock();  // no effect: moved from
    EXPECT_TRUE(mutex.is_locked());
    g2 = Mutex::Guard();
    EXPECT_FALSE(mutex.is_locked());
  }());
}

TEST(Mutex, ShutdownWithWaitersLeaksNothing) {
  // A task parked on a mutex it co-owns is freed when the runtime goes away.
  auto mutex = std::make_shared<Mutex>();
  Task<void> task;
  std::optional<Mutex::Guard> held;
  {
    Runtime rt(testing::test_options());
    held = rt.block_on(mutex->lock());
    task = rt.spawn([](std::shared_ptr<Mutex> m) -> boost::asio::awaitable<void> {
      auto g = co_await m->lock();
    }(mutex));
    ASSERT_TRUE(testing::eventually_blocking([&] { return mutex->waiting() == 1; }));
  }
  EXPECT_TRUE(task.is_finished());
  held.reset();
  EXPECT_FALSE(mutex->is_locked());
}

}  // namespace
}  // namespace nilvo::runtime
