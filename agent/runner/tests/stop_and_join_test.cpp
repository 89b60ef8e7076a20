// Stopping a companion task: by its stop signal, by abort, or not at all (no handle); its
// outcome is dropped, a failure included.
#include "agent/runner/send_runner.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> until_stopped(runtime::OneshotReceiver<std::monostate> stop, std::atomic<bool>& ended,
                                    bool fail) {
  auto got = co_await stop.recv();
  (void)got;
  ended.store(true);
  if (fail) throw std::runtime_error("companion failed");
}

asio::awaitable<void> sleeper(std::atomic<bool>& started) {
  started.store(true);
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(StopAndJoinTask, SignalAbortOrNothing) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  for (bool fail : {false, true}) {
    std::atomic<bool> ended{false};
    auto [tx, rx] = runtime::oneshot<std::monostate>();
    auto task = rt.spawn(until_stopped(std::move(rx), ended, fail));
    rt.block_on(stop_and_join_task(std::move(tx), task));
    EXPECT_TRUE(ended.load()) << fail;
    EXPECT_TRUE(task.is_finished());
  }
  std::atomic<bool> started{false};
  auto sleeping = rt.spawn(sleeper(started));
  rt.block_on(stop_and_join_task(std::nullopt, sleeping, true));
  EXPECT_TRUE(sleeping.is_finished());
  // A stop signal alone, without a handle, returns at once.
  auto [tx, rx] = runtime::oneshot<std::monostate>();
  rt.block_on(stop_and_join_task(std::move(tx), std::nullopt));
  EXPECT_TRUE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace nilvo::agent
