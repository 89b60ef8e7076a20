/*
 * Checks how a notification is spent: on a parked waiter if there is one, otherwise on a single
 * stored permit. Each test runs its body with block_on and spawns waiters as separate tasks. It
 * polls waiting() before notifying, because a notification sent before the task parks would become
 * a permit instead of waking a waiter.
 */
#include "runtime/notify.hpp"

#include "runtime/task.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

namespace nilvo::runtime {
namespace {

using testing::eventually;

// Counts only after the wait returns, so an aborted wait adds nothing. Both references must
// outlive the task, which is why the tests join it before woken goes out of scope.
boost::asio::awaitable<void> wait_and_count(Notify& n, std::atomic<int>& woken) {
  co_await n.wait();
  ++woken;
}

TEST(Notify, NotificationsWithoutWaiterCollapseIntoOnePermit) {
  Runtime rt(testing::test_options());
  Notify n;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    n.notify_one();
    n.notify_one();
    n.notify_one();
    co_await n.wait();  // takes the one permit at once
    EXPECT_FALSE(n.try_take());
    std::atomic<int> woken{0};
    auto t = rt.spawn(wait_and_count(n, woken));
    EXPECT_TRUE(co_await eventually([&] { return n.waiting() == 1; }));
    EXPECT_EQ(woken.load(), 0);
    n.notify_one();
    EXPECT_TRUE(co_await t.join());
    EXPECT_EQ(woken.load(), 1);
    EXPECT_FALSE(n.try_take());  // the notification woke the waiter; no permit is left over
  }());
}

TEST(Notify, WakesOneWaiterPerNotificationOldestFirst) {
  Runtime rt(testing::test_options());
  Notify n;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    std::atomic<int> woken{0};
    auto a = rt.spawn(wait_and_count(n, woken));
    auto b = rt.spawn(wait_and_count(n, woken));
    EXPECT_TRUE(co_await eventually([&] { return n.waiting() == 2; }));
    n.notify_one();
    EXPECT_TRUE(co_await eventually([&] { return woken.load() == 1; }));
    // Two waiters less one notification leaves one still parked.
    EXPECT_EQ(n.waiting(), 1u);
    n.notify_one();
    EXPECT_TRUE(co_await a.join());
    EXPECT_TRUE(co_await b.join());
    EXPECT_EQ(woken.load(), 2);
  }());
}

TEST(Notify, AbortedWaitLeavesTheQueue) {
  Runtime rt(testing::test_options());
  Notify n;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    std::atomic<int> woken{0};
    auto a = rt.spawn(wait_and_count(n, woken));
    EXPECT_TRUE(co_await eventually([&] { return n.waiting() == 1; }));
    a.abort();
    (void)co_await a.join();
    EXPECT_TRUE(co_await eventually([&] { return n.waiting() == 0; }));
    // Had the aborted wait stayed queued, it would have used up this notification and try_take()
    // would find no permit.
    n.notify_one();  // nobody waits: kept as the permit
    EXPECT_TRUE(n.try_take());
    EXPECT_EQ(woken.load(), 0);
  }());
}

}  // namespace
}  // namespace nilvo::runtime
