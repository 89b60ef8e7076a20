#pragma once
// Waiting on a condition guarded by a std::mutex (internal to the engine).
//
// wait_on(keep, mu, queue, ready): takes `mu`; when ready() holds, returns at once (without
// suspending); otherwise queues the caller on `queue`, suspends until the owner completes the
// queue (it does so whenever the state the waiters look at may have changed) and checks again. ready() runs under `mu` and may take
// what it waited for when it returns true. Cancelling
// the waiting coroutine throws operation_aborted in it. `keep` holds the owner of mu and queue
// alive while a cancellation handler may still reach them.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

#include "runtime/waiter.hpp"

namespace nilvo::transport::quic::detail {

namespace asio = boost::asio;

template <class Ready>
asio::awaitable<void> wait_on(std::shared_ptr<void> keep, std::mutex& mu,
                              runtime::detail::WaitQueue<boost::system::error_code>& queue,
                              Ready ready) {
  namespace rd = runtime::detail;
  for (;;) {
    {
      // Ready at once, or ready when woken: no suspension, no further trip through the scheduler.
      std::lock_guard lock(mu);
      if (ready()) co_return;
    }
    bool done = false;
    // A named initiation: GCC 12 may destroy a temporary of a co_await operand twice.
    auto initiation = [&](auto handler) {
      std::lock_guard lock(mu);
      if (ready()) {
        done = true;
        return rd::complete_now(std::move(handler), boost::system::error_code{});
      }
      queue.push(rd::make_waiter<boost::system::error_code>(
          std::move(handler), [keep, &mu, &queue](const auto& w) {
            std::lock_guard l(mu);
            if (queue.remove(w.get())) w->complete(rd::aborted());
          }));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
    if (done) co_return;
  }
}

}  // namespace nilvo::transport::quic::detail
