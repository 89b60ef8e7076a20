// The clock: the real one by default, a virtual one that a runtime moves when every task waits,
// timers and sleeps on either, and the clock that synchronous code sees.
#include "runtime/clock.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/deadline.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "runtime/watch.hpp"
#include "support/co_assert.hpp"
#include "support/test_runtime.hpp"
#include "support/virtual_time.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nilvo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::VirtualTime;

// Real time spent by `f`.
template <class F>
std::chrono::steady_clock::duration real_time(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - t0;
}

TEST(VirtualClock, AdvanceFiresDueTimersInOrderAndMovesWallTime) {
  const WallTime wall0 = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
  VirtualClock clock(SteadyTime{} + 1h, wall0);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  use_clock(io, clock);
  std::vector<int> fired;
  Timer late(io, 10s), early(io, 2s), never(io, Timer::time_point::max());
  late.async_wait([&](boost::system::error_code ec) { fired.push_back(ec ? -10 : 10); });
  early.async_wait([&](boost::system::error_code ec) { fired.push_back(ec ? -2 : 2); });
  never.async_wait([&](boost::system::error_code ec) { fired.push_back(ec ? -1 : 1); });
  EXPECT_EQ(clock.pending_timers(), 3u);

  clock.advance(1s);
  io.poll();
  EXPECT_TRUE(fired.empty());
  clock.advance(9s);
  io.poll();
  EXPECT_EQ(fired, (std::vector<int>{2, 10}));
  EXPECT_EQ(clock.now(), SteadyTime{} + 1h + 10s);
  EXPECT_EQ(clock.wall_now(), wall0 + 10s);
  // A timer for "never" does not pull time along; cancelling it ends its wait.
  EXPECT_FALSE(clock.advance_to_next());
  EXPECT_EQ(never.cancel(), 1u);
  io.poll();
  EXPECT_EQ(fired, (std::vector<int>{2, 10, -1}));
  EXPECT_EQ(clock.pending_timers(), 0u);

  // Re-arming ends the pending wait; a deadline already passed completes at once.
  Timer t(io, 5s);
  t.async_wait([&](boost::system::error_code ec) { fired.push_back(ec ? -5 : 5); });
  t.expires_at(clock.now() - 1s);
  t.async_wait([&](boost::system::error_code ec) { fired.push_back(ec ? -6 : 6); });
  io.poll();
  EXPECT_EQ(fired, (std::vector<int>{2, 10, -1, -5, 6}));
}

TEST(VirtualClock, SynchronousCodeSeesTheClockOfItsScope) {
  VirtualClock clock(SteadyTime{}, WallTime{} + std::chrono::seconds(1'700'000'000));
  const auto real_before = std::chrono::system_clock::now();
  {
    ClockScope scope(clock);
    EXPECT_EQ(&runtime::clock(), &clock);
    EXPECT_EQ(unix_now(), 1'700'000'000u);
    clock.advance(90s);
    EXPECT_EQ(unix_now(), 1'700'000'090u);
    EXPECT_EQ(now(), SteadyTime{} + 90s);
  }
  EXPECT_EQ(&runtime::clock(), &real_clock());
  EXPECT_GE(wall_now(), real_before);
  // Before the epoch the Unix time is 0.
  VirtualClock old(SteadyTime{}, WallTime{} - 5s);
  ClockScope scope(old);
  EXPECT_EQ(unix_now(), 0u);
}

// The runtime moves the clock when every task waits: a 300 s sleep and a 600 s limit end at
// once, at exactly their virtual times.
TEST(VirtualTime, LongWaitsEndAtTheirTimeWithoutWaiting) {
  VirtualTime vt;
  EXPECT_EQ(vt.rt.worker_count(), 1u);
  const auto took = real_time([&] {
    vt.rt.block_on([&]() -> asio::awaitable<void> {
      // On the worker, synchronous reads see the runtime's clock too.
      EXPECT_EQ(&runtime::clock(), vt.clock.get());
      const auto t0 = now();
      co_await sleep_for(300s);
      EXPECT_EQ(now() - t0, 300s);
      auto [tx, rx] = channel<int>(1);
      auto got = co_await within(rx.recv(), 600s);
      EXPECT_FALSE(got);
      EXPECT_EQ(now() - t0, 900s);
    }());
  });
  EXPECT_EQ(vt.elapsed(), 900s);
  EXPECT_LT(took, 1s);
}

// Several transfers share one runtime and its clock: each wait ends at its own time, an answer
// that comes first wins over a limit, and an aborted sleep ends at once.
TEST(VirtualTime, ConcurrentWaitsKeepTheirOwnDeadlines) {
  VirtualTime vt;
  std::vector<std::pair<int, std::chrono::seconds>> ends;
  vt.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto t0 = now();
    auto mark = [&](int who) { ends.emplace_back(who, std::chrono::duration_cast<std::chrono::seconds>(now() - t0)); };
    auto [tx, rx] = channel<int>(1);
    // An answer after 299 s beats its 300 s limit.
    auto answer = spawn(ex, [](Sender<int> tx) -> asio::awaitable<void> {
      co_await sleep_for(299s);
      (void)co_await tx.send(1);
    }(std::move(tx)));
    auto asked = spawn(ex, [](Receiver<int> rx, auto mark) -> asio::awaitable<void> {
      auto got = co_await within(rx.recv(), 300s);
      EXPECT_TRUE(got && *got && **got == 1);
      mark(1);
    }(std::move(rx), mark));
    auto peer = spawn(ex, [](auto mark) -> asio::awaitable<void> {
      co_await sleep_for(600s);
      mark(2);
    }(mark));
    auto lost = spawn(ex, [](auto mark) -> asio::awaitable<void> {
      co_await sleep_for(3600s);
      mark(3);
    }(mark));
    co_await sleep_for(10s);
    lost.abort();
    EXPECT_TRUE(testing::is_aborted(co_await lost.join()));
    mark(0);
    (void)co_await answer.join();
    (void)co_await asked.join();
    (void)co_await peer.join();
  }());
  EXPECT_EQ(ends, (std::vector<std::pair<int, std::chrono::seconds>>{{0, 10s}, {1, 299s}, {2, 600s}}));
  EXPECT_EQ(vt.elapsed(), 600s);
}

// Time stands still while a blocking job is out, and the job reads the runtime's clock.
TEST(VirtualTime, StandsStillWhileABlockingJobRuns) {
  VirtualTime vt;
  vt.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto t0 = now();
    auto sleeper = spawn(ex, sleep_for(1s));
    auto seen = co_await run_blocking([] {
      std::this_thread::sleep_for(50ms);
      return now();
    });
    EXPECT_EQ(seen, t0);
    EXPECT_FALSE(sleeper.is_finished());
    (void)co_await sleeper.join();
    EXPECT_EQ(now() - t0, 1s);
  }());
}

// The bounded waits of channels, watches and select run on the same clock.
TEST(VirtualTime, ChannelWatchAndSelectDeadlines) {
  VirtualTime vt;
  vt.rt.block_on([&]() -> asio::awaitable<void> {
    const auto t0 = now();
    auto [tx, rx] = channel<int>(1);
    EXPECT_FALSE(co_await rx.ready_until(t0 + 45s));
    EXPECT_EQ(now() - t0, 45s);
    auto [wtx, wrx] = watch<int>(0);
    EXPECT_FALSE(co_await wrx.changed_until(now() + 15s));
    EXPECT_EQ(now() - t0, 60s);
    auto r = co_await select(on_recv(rx), on_await(sleep_for(120s)));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(now() - t0, 180s);
    auto t = co_await select(on_recv(rx), on_sleep(300s), on_sleep(1h));
    EXPECT_EQ(t.index(), 1u);
    EXPECT_EQ(now() - t0, 480s);
    auto d = co_await select(on_deadline(t0 + 500s), on_recv(rx));
    EXPECT_EQ(d.index(), 0u);
    EXPECT_EQ(now() - t0, 500s);
    (void)tx;
    (void)wtx;
  }());
}

// A deadline kept across selects stays armed while other branches win, fires at its own time,
// stays due until it is moved, and is armed again only when moved.
TEST(VirtualTime, ADeadlineKeptAcrossSelectsIsArmedOnce) {
  VirtualTime vt;
  vt.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto t0 = now();
    Deadline tick(ex);
    tick.set(t0 + 10s);
    auto [tx, rx] = channel<int>(4);
    for (int i = 0; i < 3; ++i) {
      auto feeder = spawn(ex, [](Sender<int>& tx, int i) -> asio::awaitable<void> {
        co_await sleep_for(2s);
        (void)tx.try_send(i);
      }(tx, i));
      auto r = co_await select(on_recv(rx), on_deadline(tick));
      EXPECT_EQ(r.index(), 0u);
      (void)co_await feeder.join();
      // Only the deadline's own timer waits: a won select left it armed.
      EXPECT_EQ(vt.clock->pending_timers(), 1u);
    }
    EXPECT_EQ(now() - t0, 6s);
    auto due = co_await select(on_recv(rx), on_deadline(tick));
    EXPECT_EQ(due.index(), 1u);
    EXPECT_EQ(now() - t0, 10s);
    // Due until moved: the next select ends at once.
    auto again = co_await select(on_recv(rx), on_deadline(tick));
    EXPECT_EQ(again.index(), 1u);
    EXPECT_EQ(now() - t0, 10s);
    tick.set(t0 + 25s);
    tick.set(t0 + 20s);  // moved again before any wait: the latest time holds
    auto moved = co_await select(on_recv(rx), on_deadline(tick));
    EXPECT_EQ(moved.index(), 1u);
    EXPECT_EQ(now() - t0, 20s);
  }());
}

// On the real clock the same calls wait real time.
TEST(RealClock, TimersWaitRealTime) {
  Runtime rt(testing::test_options());
  EXPECT_EQ(&rt.clock(), &real_clock());
  const auto took = real_time([&] {
    rt.block_on([]() -> asio::awaitable<void> {
      co_await sleep_for(30ms);
      Timer t(co_await asio::this_coro::executor, 20ms);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_FALSE(ec);
    }());
  });
  EXPECT_GE(took, 50ms);
}

}  // namespace
}  // namespace nilvo::runtime
