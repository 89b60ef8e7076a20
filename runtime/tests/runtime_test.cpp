#include "runtime/runtime.hpp"

#include "runtime/channel.hpp"
#include "runtime/settings.hpp"
#include "support/test_runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nilvo::runtime {
namespace {

using testing::is_aborted;

TEST(WorkerThreads, ParsesTheEnvironmentValue) {
  struct Case {
    const char* text;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"4", 4},       {" 8 ", 8},  {"+3", 3},    {"\t+12\n", 12}, {"0", std::nullopt},
      {"", std::nullopt}, {"  ", std::nullopt}, {"-2", std::nullopt}, {"+", std::nullopt},
      {"++2", std::nullopt}, {"3x", std::nullopt}, {"1.5", std::nullopt}, {"+-1", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_worker_threads(c.text), c.expected) << c.text;
}

// A malformed setting stops the making of a runtime that would read it (a program's start-up
// fails); a count given by the program does not read it.
TEST(WorkerThreads, MalformedEnvironmentStopsTheRuntime) {
  const char* old = std::getenv("NILVO_WORKER_THREADS");
  std::string saved = old ? old : "";
  const std::size_t processors = processor_count();
  setenv("NILVO_WORKER_THREADS", " +3 ", 1);
  EXPECT_EQ(default_worker_threads(), 3u);
  EXPECT_FALSE(worker_threads_setting_error());
  for (const char* bad : {"0", "many", "", "-1"}) {
    setenv("NILVO_WORKER_THREADS", bad, 1);
    EXPECT_EQ(default_worker_threads(), processors) << bad;
    EXPECT_EQ(worker_threads_setting_error(),
              "NILVO_WORKER_THREADS must be a positive integer, not \"" + std::string(bad) + "\"");
    EXPECT_THROW(Runtime{}, std::invalid_argument) << bad;
    Runtime given(Runtime::Options{.worker_threads = 2});
    EXPECT_EQ(given.worker_count(), 2u);
  }
  setenv("NILVO_WORKER_THREADS", "many", 1);
  // A program's cap bounds the default, never the setting.
  EXPECT_EQ(default_worker_threads(1), 1u);
  EXPECT_EQ(default_worker_threads(processors + 8), processors);
  setenv("NILVO_WORKER_THREADS", "6", 1);
  EXPECT_EQ(default_worker_threads(2), 6u);
  {
    Runtime capped(Runtime::Options{.worker_threads = 0, .default_cap = 2});
    EXPECT_EQ(capped.worker_count(), 6u);
  }
  unsetenv("NILVO_WORKER_THREADS");
  {
    Runtime capped(Runtime::Options{.worker_threads = 0, .default_cap = 1});
    EXPECT_EQ(capped.worker_count(), 1u);
    Runtime explicit_count(Runtime::Options{.worker_threads = 3, .default_cap = 1});
    EXPECT_EQ(explicit_count.worker_count(), 3u);
  }
  if (old) setenv("NILVO_WORKER_THREADS", saved.c_str(), 1); else unsetenv("NILVO_WORKER_THREADS");
}

// The default follows the processors the program may run on: confined to one, then two of
// them (as taskset or a cpuset would), a runtime gets that many workers, whatever the machine has.
TEST(WorkerThreads, DefaultIsTheProcessorsTheProgramMayRunOn) {
  const char* old = std::getenv("NILVO_WORKER_THREADS");
  std::string saved = old ? old : "";
  unsetenv("NILVO_WORKER_THREADS");
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(processor_count(), static_cast<std::size_t>(CPU_COUNT(&allowed)));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  cpu_set_t confined;
  CPU_ZERO(&confined);
  for (std::size_t k = 0; k < cpus.size(); ++k) {
    CPU_SET(cpus[k], &confined);
    ASSERT_EQ(::sched_setaffinity(0, sizeof confined, &confined), 0);
    EXPECT_EQ(processor_count(), k + 1);
    EXPECT_EQ(default_worker_threads(), k + 1);
    EXPECT_EQ(default_worker_threads(1), 1u);
    Runtime confined_runtime;
    EXPECT_EQ(confined_runtime.worker_count(), k + 1);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
  if (old) setenv("NILVO_WORKER_THREADS", saved.c_str(), 1);
}

boost::asio::awaitable<int> answer() { co_return 42; }
boost::asio::awaitable<int> fails() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(Runtime, BlockOnReturnsResultsAndRethrows) {
  Runtime rt(testing::test_options());
  EXPECT_EQ(rt.worker_count(), 4u);
  EXPECT_EQ(rt.block_on(answer()), 42);
  EXPECT_THROW(rt.block_on(fails()), std::runtime_error);
  auto t = rt.spawn(answer());
  auto r = rt.block_on(t.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(t.is_finished());
  auto again = rt.block_on(t.join());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), JoinError::already_joined);
}

TEST(Runtime, GlobalIsExplicit) {
  EXPECT_EQ(Runtime::global_if_any(), nullptr);
  EXPECT_THROW(Runtime::global(), std::logic_error);
  {
    Runtime rt(testing::test_options());
    rt.make_global();
    EXPECT_EQ(&Runtime::global(), &rt);
    Runtime other(testing::test_options());
    EXPECT_THROW(other.make_global(), std::logic_error);
  }
  EXPECT_EQ(Runtime::global_if_any(), nullptr);
}

boost::asio::awaitable<std::optional<int>> receive(Receiver<int>& rx) { co_return co_await rx.recv(); }

TEST(Runtime, AbortTaskBlockedOnRecv) {
  Runtime rt(testing::test_options());
  auto [tx, rx] = channel<int>(4);
  auto task = rt.spawn(receive(rx));
  task.abort();
  auto r = rt.block_on(task.join());
  EXPECT_TRUE(is_aborted(r));
  // The channel is still usable by a later receive.
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(rt.block_on(receive(rx)), 7);
}

TEST(Runtime, StopWithPendingTasksReportsThemAborted) {
  auto [tx, rx] = unbounded_channel<int>();
  Task<std::optional<int>> pending;
  {
    Runtime rt(testing::test_options());
    pending = rt.spawn(receive(rx));
    rt.block_on(testing::sleep_for(std::chrono::milliseconds(5)));
    EXPECT_FALSE(pending.is_finished());
    rt.stop();
    EXPECT_THROW(rt.block_on(answer()), boost::system::system_error);
  }
  EXPECT_TRUE(pending.is_finished());
  EXPECT_TRUE(tx.try_send(1));  // nothing dangling in the channel
}

// Races a receive against an already-due timer, again and again, while another thread feeds the
// channel: the timer's completion cancels the receive just as its value arrives. Both
// completions must run one at a time, or the cancellation reaches a wait that is being torn down
// on another thread; and a receive that loses the race must leave its value in the channel.
// The values received, in order.
boost::asio::awaitable<std::vector<int>> race_receives(Receiver<int>& rx, int rounds) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::vector<int> received;
  for (int i = 0; i < rounds; ++i) {
    timer.expires_after(std::chrono::microseconds(i % 3));
    auto next = rx.recv();
    auto tick = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto r = co_await (std::move(next) || std::move(tick));
    if (r.index() == 0 && std::get<0>(r)) received.push_back(*std::get<0>(r));
  }
  co_return received;
}

// The feeder starts with the race (a latch) and sends a fixed run of values, so what the race
// must give is exact whichever side wins each round: every value either received in a round or
// still in the channel afterwards, in the order sent, none lost and none twice.
TEST(Runtime, RacedWaitsAreSafeAtTheTopAndInDetachedWork) {
  Runtime rt(testing::test_options());
  constexpr int kFed = 3000;
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "at the top");
    auto [tx, rx] = unbounded_channel<int>();
    std::latch go(2);
    std::thread feeder([&go, tx = tx]() mutable {
      go.arrive_and_wait();
      for (int i = 0; i < kFed; ++i) (void)tx.try_send(i);
    });
    std::vector<int> got;
    if (!detached) {
      go.arrive_and_wait();
      got = rt.block_on(race_receives(rx, 4000));
    } else {
      std::promise<std::vector<int>> finished;
      auto work = [](Receiver<int>& r, std::latch& start, std::promise<std::vector<int>>& out)
          -> boost::asio::awaitable<void> {
        start.arrive_and_wait();
        out.set_value(co_await race_receives(r, 4000));
      };
      rt.spawn_detached(work(rx, go, finished));
      got = finished.get_future().get();
    }
    feeder.join();
    for (auto left = rx.try_recv(); left; left = rx.try_recv()) got.push_back(*left);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFed));
    for (int i = 0; i < kFed; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
  }
}

}  // namespace
}  // namespace nilvo::runtime
