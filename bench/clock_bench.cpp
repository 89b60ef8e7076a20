// The cost of reading the time and arming a timer through the runtime's clock, beside the same
// with std::chrono and asio::steady_timer directly (the baseline, in the same run).
//
//   build/release/bench/clock_bench
//
// A timer's common life in the engine: armed for a limit, then cancelled because the work won
// (within(), the stall watches), so each iteration constructs, arms, cancels and drains.
#include "runtime/clock.hpp"
#include "runtime/timer.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace {

namespace asio = boost::asio;
using nilvo::runtime::Timer;

void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow);

void BM_RuntimeNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nilvo::runtime::now());
}
BENCHMARK(BM_RuntimeNow);

template <class T>
void arm_and_cancel(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  int fired = 0;
  for (auto _ : state) {
    T timer(io.get_executor(), std::chrono::seconds(10));
    timer.async_wait([&fired](boost::system::error_code) { ++fired; });
    timer.cancel();
    io.poll();
  }
  benchmark::DoNotOptimize(fired);
}

void BM_AsioSteadyTimer(benchmark::State& state) { arm_and_cancel<asio::steady_timer>(state); }
BENCHMARK(BM_AsioSteadyTimer);

void BM_RuntimeTimer(benchmark::State& state) { arm_and_cancel<Timer>(state); }
BENCHMARK(BM_RuntimeTimer);

// The same on the real clock while a virtual clock exists in the process (as in a test binary):
// each timer then looks its context's clock up.
void BM_RuntimeTimerBesideAVirtualClock(benchmark::State& state) {
  nilvo::runtime::VirtualClock other;
  arm_and_cancel<Timer>(state);
}
BENCHMARK(BM_RuntimeTimerBesideAVirtualClock);

// On a virtual clock: the wait goes into the clock's queue.
void BM_RuntimeTimerOnAVirtualClock(benchmark::State& state) {
  nilvo::runtime::VirtualClock clock;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  nilvo::runtime::use_clock(io, clock);
  int fired = 0;
  for (auto _ : state) {
    Timer timer(io.get_executor(), std::chrono::seconds(10));
    timer.async_wait([&fired](boost::system::error_code) { ++fired; });
    timer.cancel();
    io.poll();
  }
  benchmark::DoNotOptimize(fired);
}
BENCHMARK(BM_RuntimeTimerOnAVirtualClock);

}  // namespace

BENCHMARK_MAIN();
