// The smoothed rate of the front ends' ticks: each sample spans the last three seconds of ticks,
// the first as it is once it spans a second, then 0.7 / 0.3; a count that went back samples 0
// bytes; a window without a byte reads 0; a sample at the same instant changes nothing.
#include "agent/progress/rate_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;

TEST(RateSampler, SmoothsWindowedSamples) {
  const auto t0 = std::chrono::steady_clock::now();
  RateSampler r;
  r.reset(t0);
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t bytes;
    double rate;
  } steps[] = {
      {1000ms, 1000, 1000.0},                         // the first sample as it is
      {2000ms, 3000, 0.7 * 1000 + 0.3 * 1500},        // then smoothed: 3000 bytes over the 2 s since t0
      {2000ms, 9000, 1150.0},                         // no time passed: unchanged, nothing taken
      {4000ms, 7000, 0.7 * 1150 + 0.3 * 2000},        // the window: since the tick of 1 s (6000 in 3 s)
      {4500ms, 500, 0.7 * 1405},                      // the count went back: 0 bytes moved
  };
  for (const auto& s : steps) EXPECT_DOUBLE_EQ(r.sample(s.bytes, t0 + s.at), s.rate) << s.at.count();
  r.reset(t0 + 5s);
  EXPECT_DOUBLE_EQ(r.sample(200, t0 + 6s), 200.0) << "after a reset, from 0 bytes at the reset";
  // A restart at a count already reached (bytes held from before a pause): only what moves after
  // it is measured, however large the count.
  r.restart(700'000'000, t0 + 7s);
  EXPECT_DOUBLE_EQ(r.sample(700'001'000, t0 + 8s), 1000.0);
  // Nothing for a whole window: at rest, not a rate that only fades.
  for (auto at = 8250ms; at <= 11250ms; at += 250ms) r.sample(700'001'000, t0 + at);
  EXPECT_DOUBLE_EQ(r.rate(), 0.0);
}

TEST(RateSampler, FirstSampleAfterAResumeSpansAFullSecond) {
  // Resumed under a cap of 1000 B/s: the first quarter second carries a burst of 400 bytes (what
  // queued while paused), then the cap holds. The first reading is not the burst's 1600 B/s.
  const auto t0 = std::chrono::steady_clock::now();
  RateSampler r;
  r.restart(50'000, t0);
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t bytes;
    double rate;
  } steps[] = {
      {250ms, 50'400, 0.0},  // too short a span: nothing read yet, nothing taken
      {500ms, 50'650, 0.0},
      {750ms, 50'900, 0.0},
      {1000ms, 51'150, 1150.0},                      // the first reading: the whole second, burst included
      {1250ms, 51'400, 0.7 * 1150 + 0.3 * 1120.0},  // then every tick, smoothed over the window
  };
  for (const auto& s : steps) EXPECT_DOUBLE_EQ(r.sample(s.bytes, t0 + s.at), s.rate) << s.at.count();
}

// A capped send moves whole 4 MiB chunks: a quarter-second tick sees one or none. The readings
// stay near the cap (within 6 %) instead of swinging between 78 % and 116 % of it.
TEST(RateSampler, ChunkedCappedStreamReadsItsCap) {
  constexpr double kChunk = 4.0 * 1024 * 1024;
  for (const double cap : {12.5e6, 25e6, 62.5e6}) {  // 100, 200 and 500 Mbit/s
    const auto t0 = std::chrono::steady_clock::now();
    RateSampler r;
    r.restart(0, t0);
    double low = 1e18, high = 0;
    for (int k = 1; k <= 240; ++k) {
      const double secs = 0.25 * k + 0.003 * (k % 7);  // ticks a little late, unevenly
      const auto bytes = static_cast<std::uint64_t>(std::floor(secs * cap / kChunk) * kChunk);
      const double rate = r.sample(bytes, t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(secs)));
      if (k > 24) {  // after the first 6 s
        low = std::min(low, rate);
        high = std::max(high, rate);
      }
    }
    EXPECT_GT(low, 0.94 * cap) << cap;
    EXPECT_LT(high, 1.06 * cap) << cap;
  }
}

// Told when each chunk arrived, the readings of a capped stream of 4 MiB chunks are its cap,
// where a window between quarter-second ticks holds one chunk more or less than its span and
// reads 101 of 100 Mbit/s most of the time. A stall lowers the rate, then a whole window without
// a chunk is at rest.
TEST(RateSampler, ChunkArrivalsReadTheirCap) {
  constexpr double kChunk = 4.0 * 1024 * 1024;
  const auto at = [](std::chrono::steady_clock::time_point t0, double secs) {
    return t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
  };
  for (const double cap : {12.5e6, 25e6, 62.5e6}) {  // 100, 200 and 500 Mbit/s
    const auto t0 = std::chrono::steady_clock::now();
    RateSampler r;
    r.restart(0, t0);
    double low = 1e18, high = 0;
    double secs = 0;
    for (int k = 1; k <= 240; ++k) {
      secs = 0.25 * k + 0.003 * (k % 7);  // ticks a little late, unevenly
      const double chunks = std::floor(secs * cap / kChunk);
      const double rate = r.sample(static_cast<std::uint64_t>(chunks * kChunk), at(t0, chunks * kChunk / cap), at(t0, secs));
      if (k > 24) {
        low = std::min(low, rate);
        high = std::max(high, rate);
      }
    }
    EXPECT_GT(low, 0.995 * cap) << cap;
    EXPECT_LT(high, 1.005 * cap) << cap;
    // Nothing more arrives: the rate falls, then reads 0 once a whole window passed.
    const auto bytes = static_cast<std::uint64_t>(std::floor(secs * cap / kChunk) * kChunk);
    const auto last = at(t0, std::floor(secs * cap / kChunk) * kChunk / cap);
    EXPECT_LT(r.sample(bytes, last, last + 1500ms), 0.99 * cap) << cap;
    EXPECT_DOUBLE_EQ(r.sample(bytes, last, last + 3s), 0.0) << cap;
  }
  // A count that grew without an instant of its own after the last one is measured to the tick.
  const auto t0 = std::chrono::steady_clock::now();
  RateSampler r;
  r.restart(0, t0);
  EXPECT_DOUBLE_EQ(r.sample(1000, t0 + 1s, t0 + 1s), 1000.0);
  EXPECT_DOUBLE_EQ(r.sample(3000, t0 + 1s, t0 + 2s), 0.7 * 1000 + 0.3 * 1500);
}

}  // namespace
}  // namespace nilvo::agent
