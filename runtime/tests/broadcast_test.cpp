#include "runtime/broadcast.hpp"

#include "runtime/watch.hpp"
#include "support/test_runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <numeric>

namespace nilvo::runtime {
namespace {

using testing::eventually;

TEST(Broadcast, LaggingReaderIsToldAndContinuesFromOldestKept) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = broadcast<int>(4);
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 2u);
  // rx is 10 behind with 4 kept: it missed 6 and resumes at 6.
  auto r = rt.block_on(rx.recv());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (BroadcastError{BroadcastError::lagged, 6}));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(rt.block_on(rx.recv()).value(), i);
  EXPECT_EQ(rx.try_recv().error().kind, BroadcastError::empty);
  // A copy continues from the same position.
  auto copy = fast;
  EXPECT_EQ(copy.try_recv().error().skipped, 6u);
  EXPECT_EQ(fast.try_recv().error().kind, BroadcastError::lagged);
  EXPECT_EQ(fast.try_recv().value(), 6);
}

boost::asio::awaitable<std::vector<int>> read_all(BroadcastReceiver<int> rx) {
  std::vector<int> got;
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      got.push_back(*r);
    } else if (r.error().kind == BroadcastError::closed) {
      co_return got;
    }
  }
}

TEST(Broadcast, EveryReceiverSeesEveryItemThenClosed) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = broadcast<int>(1000);
  auto a = rt.spawn(read_all(rx));
  auto b = rt.spawn(read_all(tx.subscribe()));
  { auto drop = std::move(rx); }
  for (int i = 0; i < 500; ++i) tx.send(i);
  { auto last = std::move(tx); }  // wakes the readers with `closed` after the items
  std::vector<int> expected(500);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(rt.block_on(a.join()).value(), expected);
  EXPECT_EQ(rt.block_on(b.join()).value(), expected);
}

TEST(Watch, ReceiversSeeLatestValueAndSenderGone) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  auto waiter = rt.spawn([](WatchReceiver<int> r) -> boost::asio::awaitable<int> {
    EXPECT_TRUE(co_await r.changed());
    co_return r.borrow();
  }(rx));
  tx.send(1);
  tx.send(2);
  auto v = rt.block_on(waiter.join()).value();
  EXPECT_TRUE(v == 1 || v == 2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 2);
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rt.block_on(rx.changed()));
}

// A bounded wait: nothing new until the deadline is false; a value sent while it waits, or one
// already there, ends it at once; after that value it waits again.
TEST(Watch, BoundedWaitEndsOnAValueOrAtItsDeadline) {
  using Clock = std::chrono::steady_clock;
  Runtime rt(testing::test_options());
  auto [tx, rx] = watch<int>(0);
  auto t0 = Clock::now();
  EXPECT_FALSE(rt.block_on(rx.changed_until(t0 + std::chrono::milliseconds(30))));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(30));
  auto waiter = rt.spawn([](WatchReceiver<int> r) -> boost::asio::awaitable<bool> {
    auto wait = r.changed_until(Clock::now() + std::chrono::seconds(30));
    co_return co_await std::move(wait);
  }(rx));
  t0 = Clock::now();
  tx.send(1);
  EXPECT_TRUE(rt.block_on(waiter.join()).value());
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  tx.send(2);
  EXPECT_TRUE(rt.block_on(rx.changed_until(Clock::now() + std::chrono::seconds(30))));
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(rt.block_on(rx.changed_until(Clock::now() + std::chrono::milliseconds(10))));
}

// A receiver can go away while its wait is being completed (e.g. a select branch whose result is
// discarded): the wait finishes on shared state alone.
TEST(Watch, WaitCompletingAfterItsReceiverIsGoneIsHarmless) {
  Runtime rt(Runtime::Options{1});  // one thread: the resumption runs only after the block below
  auto [tx, rx] = watch<int>(0);
  auto holder = std::make_unique<WatchReceiver<int>>(rx);
  auto waiter = rt.spawn([](WatchReceiver<int>* r) -> boost::asio::awaitable<bool> {
    auto c = r->changed();
    co_return co_await std::move(c);
  }(holder.get()));
  rt.block_on([](WatchSender<int>& sender, std::unique_ptr<WatchReceiver<int>>& gone) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await t.async_wait(boost::asio::use_awaitable);
    sender.send(1);  // completes the waiting wait; its coroutine resumes after this one
    gone.reset();
  }(tx, holder));
  EXPECT_TRUE(rt.block_on(waiter.join()).value());
}

}  // namespace
}  // namespace nilvo::runtime
