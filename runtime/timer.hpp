#pragma once
// Timers and sleeps on the clock of the calling coroutine's executor (runtime/clock.hpp).
//
// Timer is what library code uses in place of asio::steady_timer: the same calls (expires_at,
// expires_after, expiry, cancel, async_wait with any completion token, per-operation
// cancellation), on the real clock an asio::steady_timer underneath, on a virtual clock a wait
// in that clock's queue. Like asio's timers, one Timer is used by one strand at a time, and
// re-arming or destroying it ends its pending waits with operation_aborted.

#include "runtime/clock.hpp"
#include "runtime/due_wait.hpp"
#include "runtime/waiter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <concepts>
#include <optional>
#include <vector>

namespace nilvo::runtime {

// The clock of the context behind `ex`.
inline Clock& clock_of(const boost::asio::any_io_executor& ex) {
  return clock_of(boost::asio::query(ex, boost::asio::execution::context));
}

class Timer {
 public:
  using clock_type = std::chrono::steady_clock;
  using duration = clock_type::duration;
  using time_point = clock_type::time_point;
  using executor_type = boost::asio::any_io_executor;

  explicit Timer(executor_type ex)
      : ex_(std::move(ex)), virtual_(detail::virtual_clocks_exist() ? clock_of(ex_).as_virtual() : nullptr) {
    if (!virtual_) real_.emplace(ex_);
  }
  Timer(executor_type ex, time_point at) : Timer(std::move(ex)) { expires_at(at); }
  Timer(executor_type ex, duration after) : Timer(std::move(ex)) { expires_after(after); }
  template <class Context>
    requires std::derived_from<Context, boost::asio::execution_context>
  explicit Timer(Context& ctx) : Timer(executor_type(ctx.get_executor())) {}
  template <class Context, class When>
    requires std::derived_from<Context, boost::asio::execution_context>
  Timer(Context& ctx, When when) : Timer(executor_type(ctx.get_executor()), when) {}

  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  executor_type get_executor() const { return ex_; }

  time_point expiry() const { return real_ ? real_->expiry() : expiry_; }

  // Each re-arms the timer and ends its pending waits with operation_aborted; the count ended.
  std::size_t expires_at(time_point at) {
    if (real_) return real_->expires_at(at);
    const std::size_t n = cancel();
    expiry_ = at;
    return n;
  }
  std::size_t expires_after(duration d) {
    if (real_) return real_->expires_after(d);
    const time_point now = virtual_->now();
    return expires_at(d > time_point::max() - now ? time_point::max() : now + d);
  }

  // Ends every pending wait with operation_aborted; the number ended.
  std::size_t cancel() {
    if (real_) return real_->cancel();
    std::size_t n = 0;
    for (const auto& key : keys_) n += virtual_->cancel_wait(key) ? 1 : 0;
    keys_.clear();
    return n;
  }

  // Completes with an empty error_code at the expiry, or with operation_aborted when cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    // `this->` spelled out: clang 19 otherwise calls the captured `this` unused in a generic lambda.
    auto initiation = [this](auto handler) { this->start_wait(std::move(handler)); };
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(initiation, token);
  }

 private:
  template <class Handler>
  void start_wait(Handler h) {
    // A handler without an executor of its own runs on the timer's, as with asio's timers.
    auto handler = boost::asio::bind_executor(boost::asio::get_associated_executor(h, ex_), std::move(h));
    if (real_) {
      real_->async_wait(std::move(handler));
      return;
    }
    using boost::system::error_code;
    if (expiry_ <= virtual_->now()) return detail::complete_now(std::move(handler), error_code{});
    auto key = std::make_shared<std::optional<VirtualClock::WaitKey>>();
    auto waiter = detail::make_waiter<error_code>(std::move(handler), [clock = virtual_, key](const auto&) {
      if (*key) clock->cancel_wait(**key);
    });
    *key = virtual_->add_wait(expiry_, waiter);
    if (!*key) {
      waiter->complete(error_code{});  // due meanwhile
      return;
    }
    // Completed waits leave their keys behind until the next cancel(); keep the list short.
    if (keys_.size() >= 16) std::erase_if(keys_, [now = virtual_->now()](const auto& k) { return k.first <= now; });
    keys_.push_back(**key);
  }

  executor_type ex_;
  VirtualClock* virtual_;
  std::optional<boost::asio::steady_timer> real_;  // on the real clock
  time_point expiry_{};                             // on a virtual clock
  std::vector<VirtualClock::WaitKey> keys_;         // this timer's waits in the clock's queue
};

// What a sleep does when the caller is cancelled before the time is up.
enum class OnCancel {
  Throw,  // the sleep ends with the cancellation (operation_aborted), like any timer wait
  Quiet,  // the sleep just ends early: callers that race it check the time themselves
};

namespace detail {

// As wait_in, bounded by `deadline`: true once ready(*state) held, false when the deadline
// passed first. Only a DueWait of the calling coroutine's executor is involved (no extra task).
template <class State, class Ready>
boost::asio::awaitable<bool> wait_in_until(std::shared_ptr<State> state,
                                           WaitQueue<boost::system::error_code> State::*queue,
                                           Ready ready,
                                           std::chrono::steady_clock::time_point deadline) {
  using boost::system::error_code;
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<DueWait>();
  auto expired = std::make_shared<bool>(false);  // written and read under state->mutex
  // Named: GCC 12 destroys temporaries inside a co_await operand twice.
  auto initiation = [state, queue, ready, timer, expired, ex, deadline](auto handler) mutable {
    std::lock_guard lock(state->mutex);
    if (ready(*state)) return complete_now(std::move(handler), error_code{});
    std::weak_ptr<State> weak = state;
    auto waiter = make_waiter<error_code>(std::move(handler), [weak, queue](const auto& w) {
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard l(st->mutex);
      if (((*st).*queue).remove(w.get())) w->complete(aborted());
    });
    std::weak_ptr<Waiter<error_code>> weak_waiter = waiter;
    ((*state).*queue).push(std::move(waiter));
    *timer = DueWait(ex, deadline, [weak, queue, weak_waiter, expired] {
      auto st = weak.lock();
      auto w = weak_waiter.lock();
      if (!st || !w) return;
      std::lock_guard l(st->mutex);
      if (!((*st).*queue).remove(w.get())) return;
      *expired = true;
      w->complete(error_code{});
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code)>(
      initiation, boost::asio::use_awaitable);
  timer->drop();
  std::lock_guard lock(state->mutex);
  co_return !*expired;
}

// Waits for `timer` as the sleeps do.
inline boost::asio::awaitable<void> wait_out(Timer& timer, OnCancel on_cancel) {
  if (on_cancel == OnCancel::Throw) {
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait);
  } else {
    boost::system::error_code ec;
    auto wait = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(wait);
  }
}

}  // namespace detail

inline boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at,
                                                OnCancel on_cancel = OnCancel::Throw) {
  Timer timer(co_await boost::asio::this_coro::executor, at);
  co_await detail::wait_out(timer, on_cancel);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d,
                                              OnCancel on_cancel = OnCancel::Throw) {
  Timer timer(co_await boost::asio::this_coro::executor, d);
  co_await detail::wait_out(timer, on_cancel);
}

// The operation's result, or nullopt when `limit` passed first (the operation is dropped).
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> work,
                                                std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (limit <= std::chrono::steady_clock::duration::zero()) limit = {};
  Timer timer(co_await boost::asio::this_coro::executor, limit);
  boost::system::error_code ec;
  auto wait = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  auto raced = std::move(work) || std::move(wait);
  auto r = co_await std::move(raced);
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

}  // namespace nilvo::runtime
