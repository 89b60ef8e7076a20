// When an engine I/O thread polls before it sleeps: while its waits are short, and while the
// machine's processors are shared only as long as its polls are served; never without a
// run-queue delay to judge the sharing by; and the delay it judges by is the thread's own time
// waiting for a processor.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "transport/quic/idle_spin.hpp"

namespace nilvo::transport::quic {
namespace {

using namespace std::chrono_literals;
using clock = IdleSpin::clock;

// An IdleSpin driven by hand: waits of a given length, each with a given run-queue delay, and a
// window read whenever the spin asks for one.
struct Driver {
  clock::time_point now{};
  clock::time_point window_start = now;
  std::chrono::nanoseconds total_delay{0};
  IdleSpin spin{total_delay, now};

  bool wait(std::chrono::nanoseconds waited, std::chrono::nanoseconds delay = 0ns) {
    now += waited;
    total_delay += delay;
    if (!spin.wait_ended(waited, now)) return false;
    spin.window_ended(total_delay, now);
    window_start = now;
    return true;
  }
  void waits(int n, std::chrono::nanoseconds waited) {
    for (int i = 0; i < n; ++i) wait(waited);
  }
  // One whole window of 40 short waits, each with `delay` of run-queue time.
  void window(std::chrono::nanoseconds delay) {
    for (int i = 0; i < 39; ++i) ASSERT_FALSE(wait(50us, delay));
    const auto rest = window_start + IdleSpin::kWindow - now;
    ASSERT_TRUE(wait(std::max<std::chrono::nanoseconds>(rest, 50us), delay));
  }
};

TEST(IdleSpin, PollsWhileMostRecentWaitsEndedWithinTheLimit) {
  Driver d;
  EXPECT_TRUE(d.spin.should_spin());
  d.waits(1, IdleSpin::kLimit + 1us);  // 7 of the last 8 short
  EXPECT_TRUE(d.spin.should_spin());
  d.waits(1, 5ms);  // 6 of 8
  EXPECT_FALSE(d.spin.should_spin());
  d.waits(6, IdleSpin::kLimit);  // the two long ones are still among the last 8
  EXPECT_FALSE(d.spin.should_spin());
  d.waits(1, 150us);
  EXPECT_TRUE(d.spin.should_spin());
  d.waits(8, 1s);
  EXPECT_FALSE(d.spin.should_spin());
  d.waits(6, 30us);
  EXPECT_FALSE(d.spin.should_spin());
  d.waits(1, 30us);
  EXPECT_TRUE(d.spin.should_spin());
}

// A receiver that syncs each file waits long once a file, at the same place among its short
// waits: the thread learns that place and sleeps there at once, polls for the short waits that
// the last 8 allow, and polls again once the long waits stop.
TEST(IdleSpin, SleepsAtOnceWhereALongWaitRecursInItsPattern) {
  Driver d;
  const auto cycle = [&](std::vector<bool>* spun) {
    for (int i = 0; i < 6; ++i) {
      if (spun != nullptr) spun->push_back(d.spin.should_spin());
      d.wait(i == 5 ? 1ms : 50us);
    }
  };
  // Before the thread learns the pattern, it polls through the long wait too: 7 of its last 8
  // waits were short.
  std::vector<bool> first;
  cycle(nullptr);
  cycle(&first);
  EXPECT_TRUE(first[5]);
  for (int i = 0; i < 4; ++i) cycle(nullptr);
  std::vector<bool> learned;
  cycle(&learned);
  // Before the first two short waits of a file two long ones are among the last 8; before the
  // long one the pattern says long.
  EXPECT_EQ(learned, (std::vector<bool>{false, false, true, true, true, false}));

  d.waits(8, 50us);  // the long waits stop
  EXPECT_TRUE(d.spin.should_spin());
}

// The sharing, read window by window; while it lasts, a thread whose polls run out (each holds
// the processor its peer needs) stops polling, and one whose polls are served goes on.
TEST(IdleSpin, WhileTheProcessorsAreSharedPollsOnlyAsLongAsItsPollsAreServed) {
  struct Step {
    std::chrono::nanoseconds delay_per_wait;
    bool shared_after;
  };
  // The delays a free machine shows (under 5 µs a wait), a busy one (50 µs and more), and
  // between them a middling window that neither starts nor ends the sharing, which then ends
  // after two calm windows.
  const std::vector<Step> steps = {
      {2us, false}, {1us, false}, {60us, true},  {3us, true},   {200us, true}, {3us, true},  {12us, true},
      {3us, true},  {2us, false}, {12us, false}, {25us, true},  {1us, true},   {0us, false},
  };
  for (const bool served : {true, false}) {
    Driver d;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      d.window(steps[i].delay_per_wait);
      // Two polls, served or run out: the thread polls on while the processors are free.
      for (int k = 0; k < 2; ++k) d.spin.poll_ended(served);
      EXPECT_EQ(d.spin.shared(), steps[i].shared_after) << "after window " << i;
      EXPECT_EQ(d.spin.should_spin(), served || !steps[i].shared_after) << "after window " << i << ", served " << served;
    }
  }
}

// Sharing, with polls that ran out, the thread polls once every kProbeAfter waits; served probes
// bring its polling back.
TEST(IdleSpin, ProbesWhileItsPollsRanOutUnderSharing) {
  Driver d;
  d.window(60us);
  ASSERT_TRUE(d.spin.shared());
  ASSERT_TRUE(d.spin.should_spin());
  d.spin.poll_ended(false);
  EXPECT_TRUE(d.spin.should_spin());
  d.spin.poll_ended(false);
  EXPECT_FALSE(d.spin.should_spin());

  const auto probe = [&](bool served) {
    for (std::uint32_t i = 1; i < IdleSpin::kProbeAfter; ++i) {
      d.wait(50us, 60us);
      ASSERT_FALSE(d.spin.should_spin()) << "after " << i << " waits";
    }
    d.wait(50us, 60us);
    ASSERT_TRUE(d.spin.shared());
    ASSERT_TRUE(d.spin.should_spin());
    d.spin.poll_ended(served);
  };
  probe(false);
  probe(true);
  EXPECT_FALSE(d.spin.should_spin());
  probe(true);
  EXPECT_TRUE(d.spin.should_spin());
}

TEST(IdleSpin, NeverPollsWithoutARunQueueDelay) {
  IdleSpin unknown(std::nullopt, clock::time_point{});
  EXPECT_FALSE(unknown.should_spin());
  EXPECT_FALSE(unknown.wait_ended(10us, clock::time_point{} + 1s));

  Driver d;  // a delay that stops being readable
  d.waits(3, 10us);
  EXPECT_TRUE(d.spin.should_spin());
  d.now += IdleSpin::kWindow;
  ASSERT_TRUE(d.spin.wait_ended(10us, d.now));
  d.spin.window_ended(std::nullopt, d.now);
  EXPECT_FALSE(d.spin.should_spin());
}

TEST(ThreadRunDelay, CountsTheTimeTheThreadWaitsForAProcessor) {
  const ThreadRunDelay reader;
  const auto before = reader.read();
  if (!before) GTEST_SKIP() << "this system does not tell a thread's run-queue delay";

  // This thread and three busy ones on one processor: this thread runs about a quarter of the
  // time and waits for the processor the rest.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&] {
      ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  const auto start = clock::now();
  const auto start_delay = *reader.read();
  while (clock::now() - start < 60ms) {
  }
  const auto waited = *reader.read() - start_delay;
  const auto wall = clock::now() - start;
  stop = true;
  for (auto& t : busy) t.join();
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof allowed, &allowed), 0);

  // The thread's processor time would be about a quarter of the wall time: the delay is more.
  EXPECT_GE(waited, wall / 2) << "waited " << waited.count() << " ns of " << wall.count() << " ns";
  EXPECT_LE(waited, wall);
}

}  // namespace
}  // namespace nilvo::transport::quic
