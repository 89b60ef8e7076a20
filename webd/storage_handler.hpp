#pragma once
// What the storage routes share: the blocking step. Their POST routes have the frame of
// webd/post_route.hpp.

#include "webd/post_route.hpp"
#include "runtime/blocking_pool.hpp"
#include "webd/routes.hpp"

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include <memory>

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

void add_storage_profile_handlers(RouteHandlers& handlers, std::shared_ptr<const WebdState> state);
void add_storage_browse_handlers(RouteHandlers& handlers, std::shared_ptr<const WebdState> state);
void add_storage_drive_handlers(RouteHandlers& handlers, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
