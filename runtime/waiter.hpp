#pragma once
// Building block of the runtime's synchronisation primitives: one suspended asynchronous wait
// (a coroutine blocked on lock/acquire/recv/...), queued by a primitive and completed by it.
//
// - complete(args...) hands the handler with its result to the handler's own executor as a
//   continuation (asio::defer): completed on one of that executor's own threads, the handler
//   runs on the same thread right after the handler that completed it, without waking another
//   worker (a futex wake and a task switch per hand-off, each waiting for a processor on a busy
//   machine); completed from any other thread (the QUIC engine's, the blocking pool's) it is
//   posted as before. The handler's cancellation slot is cleared there, just before it runs.
// - A wait hooks itself to the handler's cancellation slot: on cancellation the primitive's
//   on_cancel removes it from its queue and completes it with operation_aborted.
// - Every pending wait is registered with its execution context: when that context is destroyed
//   the pending handlers are destroyed without running (like any pending asio operation), which
//   also frees coroutines that own the primitive they wait on. The registry links its waits
//   through the waits themselves: registering one allocates nothing.
// - A pending wait holds outstanding work on its executor, like asio's own operations.
//
// Lock order everywhere: primitive lock -> waiter lock -> registry lock.

#include "runtime/fifo.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nilvo::runtime::detail {

class WaiterBase {
 public:
  virtual ~WaiterBase() = default;
  // Destroys the pending handler without running it (its execution context is going away).
  virtual void drop() noexcept = 0;

 private:
  friend class WaiterRegistry;
  // The registry's links and its hold on the wait while registered; under the registry's lock.
  WaiterBase* registry_prev_ = nullptr;
  WaiterBase* registry_next_ = nullptr;
  std::shared_ptr<WaiterBase> registry_hold_;
};

class WaiterRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline boost::asio::execution_context::id id;

  explicit WaiterRegistry(boost::asio::execution_context& ctx);
  void add(std::shared_ptr<WaiterBase> waiter);
  void remove(WaiterBase* waiter);

 private:
  void shutdown() override;
  void unlink_locked(WaiterBase& waiter);

  std::mutex mutex_;
  WaiterBase* head_ = nullptr;  // pending waits, newest first
};

template <class... Args>
class Waiter : public WaiterBase {
 public:
  // Completes the wait with `args`; false when it was already completed or dropped.
  virtual bool complete(Args... args) = 0;
};

template <class Handler, class... Args>
class HandlerWaiter final : public Waiter<Args...> {
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;

 public:
  HandlerWaiter(Handler handler, WaiterRegistry& registry)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)),
        registry_(&registry) {}

  bool complete(Args... args) override {
    std::optional<Handler> handler;
    std::optional<WorkExecutor> work;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return false;
      take(handler, handler_);
      take(work, work_);
    }
    registry_->remove(this);
    boost::asio::defer(*work, [h = std::move(*handler), ... a = std::move(args)]() mutable {
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(a)...);
    });
    return true;
  }

  void drop() noexcept override {
    std::optional<Handler> handler;
    std::optional<WorkExecutor> work;
    {
      std::lock_guard lock(mutex_);
      take(handler, handler_);
      take(work, work_);
    }
    // The handler is destroyed here, outside our lock: its coroutine may own other waits.
  }

 private:
  // Handlers are move-constructible only.
  template <class T>
  static void take(std::optional<T>& to, std::optional<T>& from) {
    if (from) {
      to.emplace(std::move(*from));
      from.reset();
    }
  }

  std::mutex mutex_;
  std::optional<WorkExecutor> work_;
  std::optional<Handler> handler_;
  WaiterRegistry* registry_;
};

// Hands `handler` with `args` to its executor right away (a wait that needs no waiting), as
// complete() does.
template <class Handler, class... Args>
void complete_now(Handler handler, Args... args) {
  auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                boost::asio::execution::outstanding_work.tracked);
  boost::asio::defer(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

// Creates the waiter for `handler`, registers it with the handler's execution context and hooks
// it to the handler's cancellation slot: a cancellation calls on_cancel(waiter), which must take
// the waiter out of its queue and, if it was still there, complete it as aborted.
template <class... Args, class Handler, class OnCancel>
std::shared_ptr<Waiter<Args...>> make_waiter(Handler handler, OnCancel on_cancel) {
  namespace asio = boost::asio;
  auto slot = asio::get_associated_cancellation_slot(handler);
  asio::execution_context& ctx =
      asio::query(asio::get_associated_executor(handler), asio::execution::context);
  auto& registry = asio::use_service<WaiterRegistry>(ctx);
  auto waiter = std::make_shared<HandlerWaiter<Handler, Args...>>(std::move(handler), registry);
  registry.add(waiter);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Waiter<Args...>>(waiter),
                 on_cancel = std::move(on_cancel)](asio::cancellation_type type) mutable {
      if (type == asio::cancellation_type::none) return;
      if (auto w = weak.lock()) on_cancel(w);
    });
  }
  return waiter;
}

// FIFO of pending waits, guarded by its owner's lock.
template <class... Args>
class WaitQueue {
 public:
  using Ptr = std::shared_ptr<Waiter<Args...>>;
  void push(Ptr waiter) { waiters_.push_back(std::move(waiter)); }
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }
  const Ptr& front() const { return waiters_.front(); }
  Ptr pop() { return waiters_.take_front(); }
  // Takes `waiter` out; false when it was not queued (already completed).
  bool remove(const Waiter<Args...>* waiter) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->get() == waiter) {
        waiters_.erase(it);
        return true;
      }
    }
    return false;
  }
  // Completes every wait queued now with `args` (copied to each); a wait queued while they
  // complete stays queued.
  void complete_all(const Args&... args) {
    for (std::size_t n = waiters_.size(); n > 0 && !waiters_.empty(); --n) pop()->complete(args...);
  }

 private:
  Fifo<Ptr> waiters_;
};

// Queues `w` in `queue` unless ready(state) holds now (then false, nothing queued): a wait
// completed by a callback of its own instead of a handler (select's wake-ups).
template <class State, class Ready>
bool watch_in(State& state, WaitQueue<boost::system::error_code> State::*queue, Ready ready,
              const std::shared_ptr<Waiter<boost::system::error_code>>& w) {
  std::lock_guard lock(state.mutex);
  if (ready(state)) return false;
  (state.*queue).push(w);
  return true;
}

template <class State>
void unwatch_in(State& state, WaitQueue<boost::system::error_code> State::*queue,
                const Waiter<boost::system::error_code>* w) {
  std::lock_guard lock(state.mutex);
  while ((state.*queue).remove(w)) {
  }
}

inline boost::system::error_code aborted() { return boost::asio::error::operation_aborted; }

// Consecutive waits this thread finished without suspending.
inline thread_local unsigned tls_ready_streak = 0;
// A thread yields once after this many waits in a row that needed no waiting, so a coroutine
// whose waits are always ready cannot hold its thread for ever.
inline constexpr unsigned kReadyWaitStreak = 64;

// Waits until ready(*state) holds, checked under state->mutex now and again whenever the
// state completes the waits in its `queue`. `ready` may update the state (e.g. take a lock).
// A cancellation takes the wait out of the queue and throws operation_aborted.
template <class State, class Ready>
boost::asio::awaitable<void> wait_in(std::shared_ptr<State> state,
                                     WaitQueue<boost::system::error_code> State::*queue,
                                     Ready ready) {
  using boost::system::error_code;
  // A wait whose condition already holds finishes at once, without a trip through the
  // scheduler, unless the calling coroutine is cancelled (it must see operation_aborted at its
  // next wait) or the thread's streak of such waits is used up.
  if (++tls_ready_streak < kReadyWaitStreak) {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() == boost::asio::cancellation_type::none) {
      std::lock_guard lock(state->mutex);
      if (ready(*state)) co_return;
    }
  }
  tls_ready_streak = 0;
  // Named: GCC 12 destroys temporaries inside a co_await operand twice.
  auto initiation = [state, queue, ready](auto handler) mutable {
    std::lock_guard lock(state->mutex);
    if (ready(*state)) return complete_now(std::move(handler), error_code{});
    std::weak_ptr<State> weak = state;
    ((*state).*queue).push(make_waiter<error_code>(std::move(handler), [weak, queue](const auto& w) {
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard l(st->mutex);
      if (((*st).*queue).remove(w.get())) w->complete(aborted());
    }));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code)>(
      initiation, boost::asio::use_awaitable);
}


}  // namespace nilvo::runtime::detail
