#pragma once
// Waiting on a condition guarded by a std::mutex (internal to the engine).
//
// wait_on(keep, mu, queue, ready): takes `mu`; when ready() holds, returns at once (without
// suspending, but for one pass through the executor's queue after every kInlineBudget such
// returns in a row on one thread, so that a loop whose waits are always ready, e.g. a reader
// that never drains a fuller queue, leaves the other tasks of its strand their turn); otherwise queues the caller on `queue`, suspends until the owner completes the
// queue (it does so whenever the state the waiters look at may have changed) and checks again. ready() runs under `mu` and may take
// what it waited for when it returns true. Cancelling
// the waiting coroutine throws operation_aborted in it. `keep` holds the owner of mu and queue
// alive while a cancellation handler may still reach them.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

#include "runtime/waiter.hpp"

namespace nilvo::transport::quic::detail {

namespace asio = boost::asio;

// Ready-at-once returns on one thread before a wait yields its turn once.
inline constexpr unsigned kInlineBudget = 64;

inline unsigned& inline_streak() {
  thread_local unsigned streak = 0;
  return streak;
}

template <class Ready>
asio::awaitable<void> wait_on(std::shared_ptr<void> keep, std::mutex& mu,
                              runtime::detail::WaitQueue<boost::system::error_code>& queue,
                              Ready ready) {
  namespace rd = runtime::detail;
  for (;;) {
    bool at_once = false;
    {
      // Ready at once, or ready when woken: no suspension, no further trip through the scheduler.
      std::lock_guard lock(mu);
      at_once = ready();
    }
    if (at_once) {
      if (++inline_streak() >= kInlineBudget) {
        inline_streak() = 0;
        auto ex = co_await asio::this_coro::executor;
        auto yielding = asio::post(ex, asio::use_awaitable);
        co_await std::move(yielding);
      }
      co_return;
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
    inline_streak() = 0;
    if (done) co_return;
  }
}

}  // namespace nilvo::transport::quic::detail
