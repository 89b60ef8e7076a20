#pragma once
// Shared helpers for the runtime tests: a small multi-threaded runtime and a patient wait.

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>

namespace nilvo::runtime::testing {

inline Runtime::Options test_options() { return Runtime::Options{.worker_threads = 4}; }

// Suspends for `d` on the current executor.
using runtime::sleep_for;

// Polls `cond` until it holds; false after a generous deadline (tests never assert timing).
boost::asio::awaitable<bool> eventually(std::function<bool()> cond,
                                        std::chrono::seconds deadline = std::chrono::seconds(30));
// The same from a plain thread.
bool eventually_blocking(std::function<bool()> cond,
                         std::chrono::seconds deadline = std::chrono::seconds(30));

template <class T>
bool is_aborted(const JoinResult<T>& r) {
  return !r.has_value() && r.error() == JoinError::aborted;
}

}  // namespace nilvo::runtime::testing
