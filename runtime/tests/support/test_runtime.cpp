/*
 * Polls a condition every 2 ms until it holds or a deadline passes, either suspending a coroutine
 * or blocking the calling thread.
 */
#include "test_runtime.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace nilvo::runtime::testing {

boost::asio::awaitable<bool> eventually(std::function<bool()> cond, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the clock, so one that already holds gives true even with a
  // zero deadline.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(std::chrono::milliseconds(2));
  }
  co_return true;
}

bool eventually_blocking(std::function<bool()> cond, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace nilvo::runtime::testing
