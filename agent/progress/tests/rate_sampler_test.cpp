// The smoothed rate of the front ends' ticks: the first sample as it is, then 0.7 / 0.3; a count
// that went back samples 0 bytes; a sample at the same instant changes nothing.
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
  EXPECT_DOUBLE_EQ(r.sample(200, t0 + 3500ms), 400.0) << "after a reset, from 0 bytes at the reset";
  // A restart at a count already reached (bytes held from before a pause): only what moves after
  // it is measured, however large the count.
  r.restart(700'000'000, t0 + 4s);
  EXPECT_DOUBLE_EQ(r.sample(700'000'500, t0 + 4500ms), 1000.0);
}

}  // namespace
}  // namespace nilvo::agent
