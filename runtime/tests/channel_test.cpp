/*
 * Exercises bounded, unbounded and oneshot channels, with coroutines on a test runtime where an
 * operation may have to wait and with plain try calls where it need not. Most tests first bring
 * the channel to a known state, full, empty or with a counted number of parked senders, and only
 * then trigger the event under test. Several helpers borrow their channel end by reference, so
 * that end must outlive the task using it. Which handles still exist matters throughout, because
 * the end of the last Sender is what closes a channel.
 */
#include "runtime/channel.hpp"

#include "runtime/oneshot.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nilvo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::is_aborted;

// Returns only when recv yields no value, so it finishes once the channel is closed and emptied; a
// Sender left alive anywhere would keep it waiting.
boost::asio::awaitable<std::vector<int>> drain(Receiver<int>& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

// Takes its Sender by value: the coroutine frame owns it, so the channel stays open until this
// task has sent [from, to) and ends.
boost::asio::awaitable<void> send_range(Sender<int> tx, int from, int to) {
  for (int i = from; i < to; ++i) EXPECT_TRUE(co_await tx.send(i));
}

TEST(Channel, KeepsOrderPerSenderAndEndsWhenSendersAreGone) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = channel<int>(3);
  auto a = rt.spawn(send_range(tx, 0, 200));
  auto b = rt.spawn(send_range(tx, 1000, 1200));
  // Without this the test's own sender would keep the channel open and drain would never return.
  tx.reset();  // the tasks hold the remaining senders
  auto got = rt.block_on(drain(rx));
  ASSERT_EQ(got.size(), 400u);
  // Each starts one below its sender's first value, so the first item passes the same check as the
  // rest: 0 is -1 + 1 and 1000 is 999 + 1. The two streams may interleave freely; only the order
  // within each is checked.
  int last_a = -1, last_b = 999;
  for (int v : got) {
    int& last = v < 1000 ? last_a : last_b;
    EXPECT_EQ(v, last + 1);
    last = v;
  }
  EXPECT_TRUE(rt.block_on(a.join()));
  EXPECT_TRUE(rt.block_on(b.join()));
}

boost::asio::awaitable<void> send_one(Sender<int>& tx, int v) { EXPECT_TRUE(co_await tx.send(v)); }

TEST(Channel, WaitingSendersAreServedInOrder) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = channel<int>(1);
  // Fills the only slot, so each send started below has to park.
  ASSERT_TRUE(tx.try_send(0));
  std::vector<Task<void>> senders;
  for (int i = 1; i <= 5; ++i) {
    senders.push_back(rt.spawn(send_one(tx, i)));
    // Sender i must be parked before the next is spawned; spawning alone would not fix the order
    // in which they join the queue.
    ASSERT_TRUE(rt.block_on(eventually([&] { return rx.waiting_senders() == std::size_t(i); })));
    // A parked sender keeps later try_send out even once room appears.
    auto r = tx.try_send(-1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, TrySendReason::full);
  }
  std::vector<int> got;
  for (int i = 0; i <= 5; ++i) got.push_back(*rt.block_on(rx.recv()));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Channel, TrySendTellsFullFromClosed) {
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a"));
  auto full = tx.try_send("b");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, TrySendReason::full);
  // A refused item comes back inside the error, so the caller can retry it without keeping a copy.
  EXPECT_EQ(full.error().value, "b");
  rx.close();
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().reason, TrySendReason::closed);
  EXPECT_EQ(closed.error().value, "c");
  // What was buffered before the close is still delivered.
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

// A weak sender sends in order with the others but never holds the channel open: the last
// Sender's end closes it (the reader sees the end), and later weak sends come back as closed.
TEST(Channel, WeakSenderSendsButDoesNotKeepTheChannelOpen) {
  auto [tx, rx] = channel<std::string>(2);
  auto weak = tx.weak();
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(weak.try_send("b"));
  auto full = weak.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, TrySendReason::full);
  EXPECT_EQ(rx.try_recv().value(), "a");
  tx.reset();
  // Of the two slots only the one with "b" is taken, so "d" is refused for the closed channel and
  // not for lack of room.
  auto closed = weak.try_send("d");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().reason, TrySendReason::closed);
  EXPECT_EQ(closed.error().value, "d");
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
  { auto gone = std::move(rx); }
  EXPECT_EQ(weak.try_send("e").error().reason, TrySendReason::closed);
  // A default-constructed weak sender belongs to no channel and reports closed as well.
  EXPECT_EQ(WeakSender<std::string>().try_send("f").error().reason, TrySendReason::closed);
}

TEST(Channel, DroppedReceiverFailsWaitingSendAndGivesItemBack) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("first"));
  // The sender is passed as a parameter, which the coroutine frame keeps; a capture would die with
  // the temporary lambda while the task still runs.
  auto task = rt.spawn([](Sender<std::string> s) -> boost::asio::awaitable<std::string> {
    auto r = co_await s.send("second");
    co_return r ? std::string("sent") : r.error().value;
  }(tx));
  // The send has to be parked before the receiver goes, or it would merely find the channel
  // already closed.
  ASSERT_TRUE(rt.block_on(eventually([&] { return rx.waiting_senders() == 1; })));
  { auto gone = std::move(rx); }
  auto r = rt.block_on(task.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "second");
}

TEST(Channel, UnboundedNeverWaits) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = unbounded_channel<int>();
  // Nobody reads during these sends, so a single one that waited would keep block_on from
  // returning.
  rt.block_on([](Sender<int>& s) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(co_await s.send(i));
  }(tx));
  EXPECT_EQ(rx.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
}

TEST(Channel, AbortedSendLeavesItsItemOutAndOthersQueued) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  auto a = rt.spawn(send_one(tx, 1));
  ASSERT_TRUE(rt.block_on(eventually([&] { return rx.waiting_senders() == 1; })));
  auto b = rt.spawn([](Sender<int>& s) -> boost::asio::awaitable<void> { (void)co_await s.send(2); }(tx));
  ASSERT_TRUE(rt.block_on(eventually([&] { return rx.waiting_senders() == 2; })));
  auto c = rt.spawn(send_one(tx, 3));
  ASSERT_TRUE(rt.block_on(eventually([&] { return rx.waiting_senders() == 3; })));
  // Aborts the middle of three parked senders, so its entry must leave the queue without
  // disturbing the one before or after it.
  b.abort();
  EXPECT_TRUE(is_aborted(rt.block_on(b.join())));
  std::vector<int> got;
  // Exactly three receives: tx is still alive, so a fourth would wait forever instead of reporting
  // the end.
  for (int i = 0; i < 3; ++i) got.push_back(*rt.block_on(rx.recv()));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 3}));
  EXPECT_TRUE(rt.block_on(a.join()));
  EXPECT_TRUE(rt.block_on(c.join()));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
}

TEST(Channel, ReadyUntilTellsAnItemFromTheDeadlineAndCanBeAborted) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = channel<int>(4);
  using Clock = std::chrono::steady_clock;
  auto ready_within = [](Receiver<int>& r, std::chrono::milliseconds d) -> boost::asio::awaitable<bool> {
    // The deadline is computed when the coroutine body runs, hence after t0 is taken below, which
    // makes the check for at least 30ms hold.
    auto waiting = r.ready_until(Clock::now() + d);
    co_return co_await std::move(waiting);
  };
  // Nothing comes: false once the deadline passed.
  const auto t0 = Clock::now();
  EXPECT_FALSE(rt.block_on(ready_within(rx, 30ms)));
  EXPECT_GE(Clock::now() - t0, 30ms);
  // An item already there, and one that comes while waiting; nothing is consumed.
  ASSERT_TRUE(tx.try_send(1));
  // With an hour's limit, a prompt true can only come from the item.
  EXPECT_TRUE(rt.block_on(ready_within(rx, 1h)));
  EXPECT_EQ(rx.try_recv().value(), 1);
  auto waiting = rt.spawn(ready_within(rx, 1h));
  rt.block_on(testing::sleep_for(5ms));
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_TRUE(rt.block_on(waiting.join()).value());
  EXPECT_EQ(rx.try_recv().value(), 2);
  // An aborted wait leaves the queue; a closed channel counts as ready.
  auto aborted = rt.spawn(ready_within(rx, 1h));
  rt.block_on(testing::sleep_for(5ms));
  aborted.abort();
  EXPECT_TRUE(is_aborted(rt.block_on(aborted.join())));
  tx.reset();
  EXPECT_TRUE(rt.block_on(ready_within(rx, 1h)));
  // Many short waits in a row with a busy producer: none is lost.
  auto [tx2, rx2] = channel<int>(8);
  auto producing = rt.spawn(send_range(std::move(tx2), 0, 20000));
  auto counted = rt.block_on([](Receiver<int>& r) -> boost::asio::awaitable<int> {
    int n = 0;
    for (;;) {
      // The tiny limit makes time-outs race with arriving items; a time-out only loops again, so
      // the count reaches 20000 only if no item is lost between waits.
      auto waiting = r.ready_until(Clock::now() + 100us);
      const bool ready = co_await std::move(waiting);
      if (!ready) continue;
      auto v = r.try_recv();
      if (v) {
        ++n;
        continue;
      }
      EXPECT_EQ(v.error(), TryRecvError::closed);  // ready means an item or the end
      co_return n;
    }
  }(rx2));
  EXPECT_EQ(counted, 20000);
  EXPECT_TRUE(rt.block_on(producing.join()));
}

boost::asio::awaitable<std::expected<int, OneshotError>> await_oneshot(OneshotReceiver<int>& rx) {
  co_return co_await rx.recv();
}

TEST(Oneshot, DeliversOnceAndTellsDroppedSender) {
  Runtime rt(testing::test_options());
  {
    auto [tx, rx] = oneshot<int>();
    auto waiting = rt.spawn(await_oneshot(rx));
    rt.block_on(testing::sleep_for(2ms));
    EXPECT_TRUE(tx.send(9));
    auto r = rt.block_on(waiting.join());
    // Two layers: r tells whether the task was joined, *r whether the oneshot delivered, and **r
    // is the value.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, 9);
    EXPECT_EQ(rx.try_recv().error(), OneshotError::already_received);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto waiting = rt.spawn(await_oneshot(rx));
    rt.block_on(testing::sleep_for(2ms));
    { auto dropped = std::move(tx); }
    auto r = rt.block_on(waiting.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(), OneshotError::sender_dropped);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    auto r = tx.send(3);
    ASSERT_FALSE(r);
    // Here the error is the unsent value itself, not a reason code.
    EXPECT_EQ(r.error(), 3);
  }
}

}  // namespace
}  // namespace nilvo::runtime
