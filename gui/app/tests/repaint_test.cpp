#include "gui/app/repaint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;

// Requests from several threads: each wakes the loop, the earliest instant wins, taking clears.
TEST(RepaintSignal, EarliestRequestWinsFromAnyThread) {
  runtime::VirtualClock clock;
  std::atomic<int> wakes{0};
  RepaintSignal signal(clock, [&] { ++wakes; });
  EXPECT_FALSE(signal.take().has_value());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&signal, i] { signal.request(std::chrono::milliseconds(100 * (i + 1))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wakes.load(), 8);
  EXPECT_EQ(signal.peek(), clock.now() + 100ms);
  signal.request(1000ms);  // later than what waits: the earlier stays
  EXPECT_EQ(signal.take(), clock.now() + 100ms);
  EXPECT_FALSE(signal.take().has_value());
  clock.advance(5s);
  signal.request();
  EXPECT_EQ(signal.take(), clock.now());
}

}  // namespace
}  // namespace nilvo::gui
