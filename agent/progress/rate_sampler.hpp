#pragma once
// The smoothed rate that a front end's progress ticks show: each sample is what moved over the
// last kWindow (three seconds) of ticks, the first sample as it is, then 0.7 of the previous rate
// and 0.3 of the new sample. Bytes move a whole chunk at a time (4 MiB by default), so what a
// single quarter-second tick sees is one chunk or none: over a few seconds the counts even out,
// and a capped transfer reads its cap, not bursts around it. A window without a byte reads 0.
//
// The first sample after a start (a new session, a resume, a new selection) spans at least a
// full second: a shorter one, a burst of what queued while nothing moved, would be read as the
// rate. A byte count that went back (a new link, a new selection) samples 0 bytes; two samples
// at the same instant leave the rate as it was.

#include <chrono>
#include <cstdint>
#include <deque>

namespace nilvo::agent {

class RateSampler {
 public:
  // The least span of the first sample after a reset or restart.
  static constexpr std::chrono::seconds kFirstSpan{1};
  // How far back each sample looks.
  static constexpr std::chrono::seconds kWindow{3};

  // Starts again from 0 bytes at `now` (the rate too).
  void reset(std::chrono::steady_clock::time_point now);
  // Starts again from `bytes` at `now`, the rate 0: for a count that never goes back (bytes moved
  // over the wire), so the next sample measures only what moved after it.
  void restart(std::uint64_t bytes, std::chrono::steady_clock::time_point now);
  // The rate after a sample of `bytes` at `now`; until the first sample spans kFirstSpan, 0 and
  // nothing taken.
  double sample(std::uint64_t bytes, std::chrono::steady_clock::time_point now);
  // As sample(), for a count that grows a whole chunk at a time, told with the instant it last
  // grew (`moved_at`, at or before `now`): the window runs between the instants chunks arrived
  // instead of between the ticks that saw them, so it holds as many chunk gaps as chunks and
  // reads their true rate, where a window between ticks holds one chunk more or less (a 100
  // Mbit/s stream of 4 MiB chunks read 9 chunks in 3 s: 101 Mbit/s). `now` tells how long
  // nothing came: after twice the window's mean gap the rate falls towards what the time
  // since the window's start allows, and after a whole window without a chunk it is 0.
  double sample(std::uint64_t bytes, std::chrono::steady_clock::time_point moved_at,
                std::chrono::steady_clock::time_point now);
  double rate() const { return rate_; }

 private:
  struct Point {
    std::chrono::steady_clock::time_point at;
    std::uint64_t bytes;
  };
  std::deque<Point> points_;  // oldest first; the first is at least kWindow old once there is one
  double rate_ = 0;
};

}  // namespace nilvo::agent
