#include "runtime/due_wait.hpp"

#include "runtime/executor.hpp"
#include "runtime/runtime.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace nilvo::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits of one context share its timer: the timer moves only for a wait that comes first, and
// dropped waits leave it armed for a time when nothing is due any more.
TEST(DueWait, EachWaitComesAtItsTimeWhateverWasArmedAndDroppedAround) {
  Runtime rt(testing::test_options());
  rt.start();
  auto ex = rt.executor();
  std::atomic<int> fired_far{0};
  std::atomic<bool> near{false}, later{false}, dropped{false};
  Clock::time_point near_at{}, later_at{};

  // Far waits first: the shared timer waits for an hour.
  std::vector<DueWait> far;
  for (int i = 0; i < 1000; ++i) far.emplace_back(ex, Clock::now() + 1h, [&] { ++fired_far; });
  // One earlier: the timer moves to it.
  const auto start = Clock::now();
  DueWait w_near(ex, start + 20ms, [&] {
    near_at = Clock::now();
    near = true;
  });
  // One dropped before its time: the timer fires for it, finds nothing due, and waits on.
  DueWait w_dropped(ex, start + 10ms, [&] { dropped = true; });
  DueWait w_later(ex, start + 60ms, [&] {
    later_at = Clock::now();
    later = true;
  });
  w_dropped.drop();
  far.clear();  // dropped as they go

  ASSERT_TRUE(testing::eventually_blocking([&] { return near.load() && later.load(); }));
  EXPECT_GE(near_at - start, 20ms);
  EXPECT_GE(later_at - start, 60ms);
  EXPECT_FALSE(dropped.load());
  EXPECT_EQ(fired_far.load(), 0);
}

// The call runs on the executor the wait was armed with: a strand's call never overlaps the
// strand's other work.
TEST(DueWait, TheCallRunsOnTheWaitsOwnStrand) {
  Runtime rt(testing::test_options());
  rt.start();
  auto strand = make_strand_of(rt.executor());
  std::atomic<int> done{0};
  std::atomic<bool> on_strand{true};
  std::vector<DueWait> waits;
  const auto at = Clock::now() + 5ms;
  for (int i = 0; i < 50; ++i) {
    waits.emplace_back(strand, at, [&] {
      if (!running_in_strand(strand)) on_strand = false;
      ++done;
    });
  }
  ASSERT_TRUE(testing::eventually_blocking([&] { return done.load() == 50; }));
  EXPECT_TRUE(on_strand.load());
}

// A wait may outlive its context (an object kept past the runtime): dropping it then does nothing.
TEST(DueWait, AWaitThatOutlivesItsContextIsDroppedQuietly) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  DueWait kept;
  {
    Runtime rt(testing::test_options());
  rt.start();
    kept = DueWait(rt.executor(), Clock::now() + 1h, [fired] { *fired = true; });
  }
  kept.drop();
  EXPECT_FALSE(fired->load());
}

}  // namespace
}  // namespace nilvo::runtime
