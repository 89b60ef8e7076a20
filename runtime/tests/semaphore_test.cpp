/*
 * Checks that a semaphore serves waiters in arrival order, passes over an aborted one, fails
 * waiters on close and counts permits through moves and forget(). The queueing tests spawn
 * coroutines that acquire, log the size they asked for and park the permit in a shared vector, so
 * the test decides when it goes back. Polling waiting() between spawns fixes the queue order on a
 * multi-threaded runtime.
 */
#include "runtime/semaphore.hpp"

#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nilvo::runtime {
namespace {

using testing::eventually;
using testing::is_aborted;

// Moving the permit into `keep` lets it outlive the coroutine; left as a local, it would give its
// permits back on return.
boost::asio::awaitable<void> acquire_and_record(Semaphore& sem, std::size_t n, std::mutex& m,
                                                std::vector<std::size_t>& order,
                                                std::vector<Semaphore::Permit>& keep) {
  auto p = co_await sem.acquire(n);
  EXPECT_TRUE(p);
  std::lock_guard l(m);
  order.push_back(n);
  keep.push_back(std::move(*p));
}

TEST(Semaphore, LargeRequestAtTheHeadIsNotOvertaken) {
  Runtime rt(testing::test_options());
  Semaphore sem(1);
  std::mutex m;
  std::vector<std::size_t> order;
  std::vector<Semaphore::Permit> keep;
  auto held = sem.try_acquire(1);
  ASSERT_TRUE(held);
  auto big = rt.spawn(acquire_and_record(sem, 3, m, order, keep));
  ASSERT_TRUE(rt.block_on(eventually([&] { return sem.waiting() == 1; })));
  auto small = rt.spawn(acquire_and_record(sem, 1, m, order, keep));
  ASSERT_TRUE(rt.block_on(eventually([&] { return sem.waiting() == 2; })));
  sem.release(1);  // 1 free: the small one must still wait behind the big one
  EXPECT_EQ(sem.try_acquire(1).error(), TryAcquireError::no_permits);
  EXPECT_EQ(sem.waiting(), 2u);
  sem.release(1);  // 2 free + the held one
  held->release();
  EXPECT_TRUE(rt.block_on(big.join()));
  {
    // The small one may resume as soon as the permits return, while clear() is still running; the
    // lock holds back its push into `keep`.
    std::lock_guard l(m);
    keep.clear();  // the big one's 3 permits come back
  }
  EXPECT_TRUE(rt.block_on(small.join()));
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 1}));
  keep.clear();
  // 3 rather than the initial 1: the two bare release(1) calls added permits that nobody had
  // acquired.
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, AbortedHeadLetsTheNextWaiterThrough) {
  Runtime rt(testing::test_options());
  Semaphore sem(2);
  std::mutex m;
  std::vector<std::size_t> order;
  std::vector<Semaphore::Permit> keep;
  auto held = sem.try_acquire(1);
  auto big = rt.spawn(acquire_and_record(sem, 2, m, order, keep));
  ASSERT_TRUE(rt.block_on(eventually([&] { return sem.waiting() == 1; })));
  auto small = rt.spawn(acquire_and_record(sem, 1, m, order, keep));
  ASSERT_TRUE(rt.block_on(eventually([&] { return sem.waiting() == 2; })));
  // One permit is free, yet the request for 1 queues behind the request for 2; the abort alone
  // must let it through, with no release.
  big.abort();
  EXPECT_TRUE(is_aborted(rt.block_on(big.join())));
  EXPECT_TRUE(rt.block_on(small.join()));
  EXPECT_EQ(order, (std::vector<std::size_t>{1}));
  EXPECT_EQ(sem.available(), 0u);
  keep.clear();
  held->release();
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  Runtime rt(testing::test_options());
  Semaphore sem(0);
  auto waiter = rt.spawn([](Semaphore& s) -> boost::asio::awaitable<bool> {
    auto p = co_await s.acquire();
    co_return p.has_value();
  }(sem));
  ASSERT_TRUE(rt.block_on(eventually([&] { return sem.waiting() == 1; })));
  sem.close();
  auto r = rt.block_on(waiter.join());
  // Closing ends the wait with an empty result, not an abort, so the task joins normally and
  // returns false.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(sem.try_acquire().error(), TryAcquireError::closed);
  EXPECT_FALSE(rt.block_on(sem.acquire()));
}

TEST(Semaphore, PermitForgetKeepsPermitsOut) {
  Semaphore sem(2);
  auto p = sem.try_acquire(2);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->count(), 2u);
  Semaphore::Permit moved = std::move(*p);
  EXPECT_EQ(p->count(), 0u);
  // The count of 2 moved here, so `p` has nothing to give back.
  moved.forget();
  EXPECT_EQ(sem.available(), 0u);
}

}  // namespace
}  // namespace nilvo::runtime
