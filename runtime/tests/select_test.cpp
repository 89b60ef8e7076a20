#include "runtime/select.hpp"

#include "support/test_runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace nilvo::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Select, ReadySourcesArePickedInRandomOrderWithoutLoss) {
  Runtime rt(testing::test_options());
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(tx_a.try_send(i));
    ASSERT_TRUE(tx_b.try_send(1000 + i));
  }
  auto counts = rt.block_on([](Receiver<int>& a, Receiver<int>& b) -> boost::asio::awaitable<std::pair<int, int>> {
    int from_a = 0, from_b = 0, next_a = 0, next_b = 1000;
    for (int i = 0; i < 400; ++i) {
      auto r = co_await select(on_recv(a), on_recv(b));
      if (r.index() == 0) {
        EXPECT_EQ(std::get<0>(r).value(), next_a++);
        ++from_a;
      } else {
        EXPECT_EQ(std::get<1>(r).value(), next_b++);
        ++from_b;
      }
    }
    co_return std::pair{from_a, from_b};
  }(rx_a, rx_b));
  // Both were always ready: a fair pick serves both (all 200 from one side would be 2^-200).
  EXPECT_EQ(counts.first + counts.second, 400);
  EXPECT_GT(counts.first, 0);
  EXPECT_GT(counts.second, 0);
}

TEST(Select, WaitsForTheFirstSourceAndCancelsTheRest) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = channel<int>(1);
  auto [tx2, rx2] = channel<int>(1);
  auto sel = rt.spawn([](Receiver<int>& a, Receiver<int>& b) -> boost::asio::awaitable<std::size_t> {
    auto r = co_await select(on_recv(a), on_recv(b), on_await(testing::sleep_for(std::chrono::hours(1))));
    EXPECT_EQ(std::get<1>(r).value(), 5);
    co_return r.index();
  }(rx, rx2));
  rt.block_on(testing::sleep_for(2ms));
  ASSERT_TRUE(tx2.try_send(5));
  EXPECT_EQ(rt.block_on(sel.join()).value(), 1u);
  // The losing channel lost nothing.
  ASSERT_TRUE(tx.try_send(8));
  EXPECT_EQ(rx.try_recv().value(), 8);
}

TEST(Select, AwaitableBranchAndClosedChannel) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = channel<int>(1);
  auto timeout = rt.block_on([](Receiver<int>& r) -> boost::asio::awaitable<std::size_t> {
    auto s = co_await select(on_recv(r), on_await(testing::sleep_for(1ms)));
    co_return s.index();
  }(rx));
  EXPECT_EQ(timeout, 1u);
  tx.reset();
  auto closed = rt.block_on([](Receiver<int>& r) -> boost::asio::awaitable<bool> {
    auto s = co_await select(on_recv(r), on_await(testing::sleep_for(std::chrono::hours(1))));
    co_return s.index() == 0 && !std::get<0>(s).has_value();
  }(rx));
  EXPECT_TRUE(closed);
}

TEST(Select, AbortingTheSelectingTaskCancelsAllBranches) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = channel<int>(1);
  auto sel = rt.spawn([](Receiver<int>& r) -> boost::asio::awaitable<void> {
    (void)co_await select(on_recv(r), on_await(testing::sleep_for(std::chrono::hours(1))));
  }(rx));
  rt.block_on(testing::sleep_for(2ms));
  sel.abort();
  EXPECT_TRUE(testing::is_aborted(rt.block_on(sel.join())));
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(Select, TimerBranchesFireAndLosingOnesAreCancelled) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = channel<int>(1);
  auto won = rt.block_on([](Receiver<int>& r) -> boost::asio::awaitable<std::size_t> {
    auto s = co_await select(on_recv(r), on_sleep(std::chrono::hours(1)), on_sleep(1ms));
    co_return s.index();
  }(rx));
  EXPECT_EQ(won, 2u);
  auto at = rt.block_on([](Receiver<int>& r) -> boost::asio::awaitable<std::size_t> {
    auto s = co_await select(on_deadline(Timer::clock_type::now() + 1ms), on_recv(r));
    co_return s.index();
  }(rx));
  EXPECT_EQ(at, 0u);
  // A deadline already past wins at the first wait.
  auto past = rt.block_on([](Receiver<int>& r) -> boost::asio::awaitable<std::size_t> {
    auto s = co_await select(on_recv(r), on_deadline(Timer::time_point{}));
    co_return s.index();
  }(rx));
  EXPECT_EQ(past, 1u);
  (void)tx;
}

// Items sent from another thread while the consumer keeps re-waiting on two channels and a
// losing timer: every item arrives once, in order, and the waits left on the sources never
// take one.
TEST(Select, ConcurrentSendersAgainstRegisteredWaitsLoseNothing) {
  Runtime rt(testing::test_options());
  constexpr int kItems = 5000;
  auto [tx_a, rx_a] = channel<int>(4);
  auto [tx_b, rx_b] = channel<int>(4);
  auto feed = [](Sender<int> tx) {
    for (int i = 0; i < kItems; ++i) {
      while (!tx.try_send(i)) std::this_thread::yield();
    }
  };
  std::thread a(feed, std::move(tx_a));
  std::thread b(feed, std::move(tx_b));
  auto got = rt.block_on([](Receiver<int>& ra, Receiver<int>& rb) -> boost::asio::awaitable<std::pair<int, int>> {
    int next_a = 0, next_b = 0;
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
      auto r = co_await select(on_recv(ra), on_recv(rb), on_sleep(std::chrono::hours(1)));
      EXPECT_NE(r.index(), 2u);
      if (r.index() == 0) {
        auto v = std::get<0>(r);
        if (!v) a_open = false;
        else EXPECT_EQ(*v, next_a++);
      } else if (r.index() == 1) {
        auto v = std::get<1>(r);
        if (!v) b_open = false;
        else EXPECT_EQ(*v, next_b++);
      }
    }
    co_return std::pair{next_a, next_b};
  }(rx_a, rx_b));
  a.join();
  b.join();
  EXPECT_EQ(got, (std::pair{kItems, kItems}));
}

TEST(Select, BroadcastAndTheSameChannelTwice) {
  Runtime rt(testing::test_options());
  auto [btx, brx] = broadcast<int>(4);
  auto [tx, rx] = channel<int>(1);
  auto sel = rt.spawn([](BroadcastReceiver<int>& b, Receiver<int>& r) -> boost::asio::awaitable<int> {
    auto s = co_await select(on_recv(r), on_broadcast(b), on_recv(r));
    co_return s.index() == 1 ? std::get<1>(s).value() : -1;
  }(brx, rx));
  rt.block_on(testing::sleep_for(2ms));
  btx.send(7);
  EXPECT_EQ(rt.block_on(sel.join()).value(), 7);
  // The channel, watched twice, is left clean: a later item is there for the next reader.
  ASSERT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv().value(), 3);
}

// Aborting a select that waits only on registered sources (no task of its own) ends it; a
// source that becomes ready afterwards wakes nobody and keeps its item.
TEST(Select, AbortWhileRegisteredOnSourcesLeavesThemIntact) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = channel<int>(1);
  auto [btx, brx] = broadcast<int>(4);
  auto sel = rt.spawn([](Receiver<int>& r, BroadcastReceiver<int>& b) -> boost::asio::awaitable<void> {
    (void)co_await select(on_recv(r), on_broadcast(b), on_sleep(std::chrono::hours(1)));
  }(rx, brx));
  rt.block_on(testing::sleep_for(2ms));
  sel.abort();
  EXPECT_TRUE(testing::is_aborted(rt.block_on(sel.join())));
  ASSERT_TRUE(tx.try_send(1));
  btx.send(2);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(brx.try_recv().value(), 2);
}

// A source whose wake-ups never come with an item (as when another reader takes it first).
struct SpuriousSource {
  using value_type = int;
  std::atomic<int>* wakes;
  std::optional<int> try_ready() { return std::nullopt; }
  boost::asio::awaitable<void> wait() {
    wakes->fetch_add(1);
    co_await testing::sleep_for(1ms);
  }
};

TEST(Select, AnAwaitableBranchSurvivesSpuriousWakeUpsOfAnotherBranch) {
  Runtime rt(testing::test_options());
  std::atomic<int> wakes = 0;
  // The awaitable branch ends only once the source has woken the select several times, however
  // slowly a loaded machine runs the source's wake-ups.
  auto won = rt.block_on([](std::atomic<int>* w) -> boost::asio::awaitable<std::size_t> {
    auto after_wakes = [](std::atomic<int>* w) -> boost::asio::awaitable<void> {
      while (w->load() < 3) co_await testing::sleep_for(1ms);
    };
    auto s = co_await select(SpuriousSource{w}, on_await(after_wakes(w)));
    co_return s.index();
  }(&wakes));
  EXPECT_EQ(won, 1u);
  EXPECT_GE(wakes.load(), 3);
}

// An abort that lands after a branch has won but before the selecting coroutine runs again (its
// wait completed normally, its state says cancelled): the call still stops and joins its
// awaitable branches before it ends, as on every other way out. Left running, a branch went on
// with references into frames that were gone (a sender's poll of its progress read it after the
// transfer's end had freed it). Both orders of the two on the selecting strand: the abort's
// emission inside the handler that made the channel ready, and a second abort while the call
// stops its branches.
TEST(Select, AnAbortAsABranchWinsStillStopsAndJoinsTheAwaitableBranches) {
  for (const bool second_abort : {false, true}) {
    Runtime rt(testing::test_options());
    boost::asio::cancellation_signal signal;  // its handler holds the strand: it goes first
    auto [tx, rx] = channel<int>(1);
    struct Flags {
      std::atomic<bool> branch_started{false}, branch_ended{false}, select_ended{false};
      std::atomic<bool> branch_ended_first{false}, aborted{false};
    };
    auto flags = std::make_shared<Flags>();
    struct EndMark {
      std::shared_ptr<Flags> f;
      ~EndMark() { f->branch_ended.store(true); }
    };
    auto branch = [](std::shared_ptr<Flags> f) -> boost::asio::awaitable<void> {
      EndMark mark{f};
      f->branch_started.store(true);
      co_await testing::sleep_for(std::chrono::hours(1));
    };
    const auto strand = make_strand_of(rt.executor());
    boost::asio::co_spawn(
        strand,
        [](Receiver<int>& r, std::shared_ptr<Flags> f, boost::asio::awaitable<void> b) -> boost::asio::awaitable<void> {
          try {
            (void)co_await select(on_recv(r), on_await(std::move(b)));
          } catch (const boost::system::system_error& e) {
            f->aborted.store(e.code() == boost::asio::error::operation_aborted);
          }
          f->branch_ended_first.store(f->branch_ended.load());
          f->select_ended.store(true);
        }(rx, flags, branch(flags)),
        boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::detached));
    ASSERT_TRUE(rt.block_on(testing::eventually([&] { return flags->branch_started.load(); }))) << second_abort;
    rt.block_on(testing::sleep_for(5ms));  // the select waits on the channel by now
    boost::asio::post(strand, [&] {
      ASSERT_TRUE(tx.try_send(1));  // wakes the select: its resumption is queued on the strand
      signal.emit(boost::asio::cancellation_type::terminal);
      if (second_abort) {
        boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
      }
    });
    ASSERT_TRUE(rt.block_on(testing::eventually([&] { return flags->select_ended.load(); }))) << second_abort;
    EXPECT_TRUE(flags->aborted.load()) << "the selecting coroutine was aborted: " << second_abort;
    EXPECT_TRUE(flags->branch_ended_first.load()) << "the branch ended before the select did: " << second_abort;
    EXPECT_TRUE(flags->branch_ended.load()) << second_abort;
  }
}

}  // namespace
}  // namespace nilvo::runtime
