#pragma once
// A route's blocking step: a function whose result is an expected with a text error, run on the
// blocking pool; a fault inside it is reported as "task: <what>".

#include "runtime/blocking_pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

namespace nilvo::webd {

// A blocking step (its result an expected with a text error) on the blocking pool; a fault
// inside it is reported as "task: <what>".
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking_step(F fn) {
  using R = std::invoke_result_t<F&>;
  auto guarded = [fn = std::move(fn)]() mutable -> R {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(std::string("task: ") + e.what());
    }
  };
  auto running = runtime::run_blocking(std::move(guarded));
  co_return co_await std::move(running);
}

}  // namespace nilvo::webd
