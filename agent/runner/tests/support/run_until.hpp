#pragma once
// A road that never ends on its own (the hosting road, the fan-out road), run until the test has
// seen what it waits for.

#include "runtime/channel.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace nilvo::agent::test {

// Runs `road` in a task of its own until `done` gets a value (or closes), then drops it.
inline boost::asio::awaitable<void> run_until(boost::asio::awaitable<void> road, runtime::Receiver<bool> done) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto task = runtime::spawn(ex, std::move(road));
  auto waiting = done.recv();
  co_await std::move(waiting);
  task.abort();
  auto joining = task.join();
  (void)co_await std::move(joining);
}

}  // namespace nilvo::agent::test
