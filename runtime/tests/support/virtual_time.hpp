#pragma once
// A runtime on a virtual clock, for tests of time-outs: time moves only when every task waits,
// so a 300 s wait ends as soon as nothing else is left to run.
//
//   runtime::testing::VirtualTime vt;
//   auto r = vt.rt.block_on(wait_for_peer(...));
//   EXPECT_EQ(vt.elapsed(), 600s);

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <memory>

namespace nilvo::runtime::testing {

struct VirtualTime {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  SteadyTime start = clock->now();
  Runtime rt{Runtime::Options{}, clock};

  // Virtual time passed since construction.
  std::chrono::steady_clock::duration elapsed() const { return clock->now() - start; }
};

}  // namespace nilvo::runtime::testing
