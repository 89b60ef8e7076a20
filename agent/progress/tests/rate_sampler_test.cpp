// The smoothed rate of the front ends' ticks: the first sample as it is once it spans a second,
// then 0.7 / 0.3; a count that went back samples 0 bytes; a sample at the same instant changes
// nothing.
#include "agent/progress/rate_sampler.hpp"

#include <gtest/gtest.h>

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;

TEST(RateSampler, SmoothsSamples) {
  const auto t0 = std::chrono::steady_clock::now();
  RateSampler r;
  r.reset(t0);
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t bytes;
    double rate;
  } steps[] = {
      {1000ms, 1000, 1000.0},                   // the first sample as it is
      {2000ms, 3000, 0.7 * 1000 + 0.3 * 2000},  // then smoothed
      {2000ms, 9000, 0.7 * 1000 + 0.3 * 2000},  // no time passed: unchanged, nothing taken
      {2500ms, 500, 0.7 * 1300},                // the count went back: 0 bytes moved
  };
  for (const auto& s : steps) EXPECT_DOUBLE_EQ(r.sample(s.bytes, t0 + s.at), s.rate) << s.at.count();
  r.reset(t0 + 3s);
  EXPECT_DOUBLE_EQ(r.sample(200, t0 + 4s), 200.0) << "after a reset, from 0 bytes at the reset";
  // A restart at a count already reached (bytes held from before a pause): only what moves after
  // it is measured, however large the count.
  r.restart(700'000'000, t0 + 5s);
  EXPECT_DOUBLE_EQ(r.sample(700'001'000, t0 + 6s), 1000.0);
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
      {1000ms, 51'150, 1150.0},  // the first reading: the whole second, burst included
      {1250ms, 51'400, 0.7 * 1150 + 0.3 * 1000},  // then every tick, smoothed
  };
  for (const auto& s : steps) EXPECT_DOUBLE_EQ(r.sample(s.bytes, t0 + s.at), s.rate) << s.at.count();
}

}  // namespace
}  // namespace nilvo::agent
