#include "gui/app/repaint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;

// Requests from several threads: the earliest instant wins, taking clears; only a request that
// moves the earliest instant wakes the loop.
TEST(RepaintSignal, EarliestRequestWinsFromAnyThread) {
  runtime::VirtualClock clock;
  std::atomic<int> wakes{0};
  RepaintSignal signal(clock, [&] { ++wakes; });
  EXPECT_FALSE(signal.take().has_value());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&signal, i] { signal.request(std::chrono::milliseconds(100 * (i + 1))); });
  for (auto& t : threads) t.join();
  EXPECT_GE(wakes.load(), 1);
  EXPECT_LE(wakes.load(), 8);
  EXPECT_EQ(signal.peek(), clock.now() + 100ms);

  wakes = 0;
  signal.request(1000ms);  // later than what waits: the earlier stays, no wake
  signal.request(100ms);   // the same instant: no wake either
  EXPECT_EQ(wakes.load(), 0);
  signal.request(50ms);  // earlier: the loop must wait less
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(signal.take(), clock.now() + 50ms);
  EXPECT_FALSE(signal.take().has_value());
  // Once the loop took it, the next request wakes it again, however late.
  clock.advance(5s);
  signal.request(1000ms);
  EXPECT_EQ(wakes.load(), 2);
  for (int i = 0; i < 100; ++i) signal.request();  // a folder's files: one wake
  EXPECT_EQ(wakes.load(), 3);
  EXPECT_EQ(signal.take(), clock.now());
}

}  // namespace
}  // namespace nilvo::gui
