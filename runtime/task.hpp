#pragma once
// Abortable task handles.
//
//   Task<int> t = spawn(ex, compute());
//   t.abort();                                  // any thread
//   std::expected<int, JoinError> r = co_await t.join();
//
// A task runs on a strand of its own, or on the strand it was given. abort() emits a terminal cancellation
// into the task: the operation it is suspended in (recv, lock, acquire, timers, sockets, ...)
// ends with operation_aborted and the coroutine unwinds. join() then yields JoinError::aborted.
// A task that finishes before the abort takes effect keeps its result. A task whose runtime is
// destroyed before it finishes counts as aborted. An exception other than the abort escaping
// the task is rethrown by join(). Dropping the handle lets the task run on (detached).

#include "runtime/executor.hpp"
#include "runtime/waiter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

namespace nilvo::runtime {

enum class JoinError {
  aborted,         // aborted (or its runtime shut down) before it finished
  already_joined,  // the result was taken by an earlier join()
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

template <class T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // A strand of the executor the task was given, type-erased (see make_strand_of).
  using Strand = boost::asio::any_io_executor;
  explicit TaskState(boost::asio::any_io_executor ex) : strand(make_strand_of(std::move(ex))) {}

  std::mutex mutex;
  std::optional<Strand> strand;  // reset when finished: a handle may outlive the runtime
  // Used on the strand only. It holds the strand, so it must go before the io_context does:
  // finish() releases it.
  std::unique_ptr<boost::asio::cancellation_signal> signal =
      std::make_unique<boost::asio::cancellation_signal>();
  bool finished = false;
  bool abort_requested = false;
  bool joined = false;
  std::exception_ptr error;
  std::optional<Value> value;
  WaitQueue<boost::system::error_code> joiners;

  // `running`: called from the completion on the strand (the signal goes once the current
  // strand handler is over); otherwise from the completion's destruction at runtime shutdown.
  void finish(std::exception_ptr e, std::optional<Value> v, bool running) {
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    if (running) {
      boost::asio::post(*strand, [sig = std::move(signal)] {});
    } else {
      signal.reset();
    }
    strand.reset();
    error = std::move(e);
    value = std::move(v);
    joiners.complete_all(boost::system::error_code{});
  }
};

// co_spawn completion handler; a task destroyed unfinished (runtime shutdown) ends as aborted.
template <class T>
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  TaskCompletion(TaskCompletion&& other) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (state_) state_->finish(nullptr, std::nullopt, false);
  }

  void operator()(std::exception_ptr e) requires std::is_void_v<T> {
    auto s = std::move(state_);
    std::optional<std::monostate> v;
    if (!e) v.emplace();
    s->finish(std::move(e), std::move(v), true);
  }
  template <class U = T>
    requires(!std::is_void_v<U>)
  void operator()(std::exception_ptr e, U v) {
    auto s = std::move(state_);
    if (e)
      s->finish(std::move(e), std::nullopt, true);
    else
      s->finish(nullptr, std::move(v), true);
  }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

// Runs `work`, then turns off throw-if-cancelled for the rest of the coroutine thread. Asio
// 1.81's co_spawn ends a coroutine that finished without ever suspending with one more
// co_await; for a coroutine cancelled before its first suspension that co_await throws
// outside every handler and escapes io_context::run(). Every co_spawn of ours goes through
// this wrapper.
template <class T>
boost::asio::awaitable<T> quiet_tail(boost::asio::awaitable<T> work) {
  std::exception_ptr error;
  std::optional<typename TaskState<T>::Value> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      value.emplace();
    } else {
      value.emplace(co_await std::move(work));
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace detail

template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  // Asks the task to stop; safe from any thread, any number of times.
  void abort() {
    if (!state_) return;
    std::optional<typename detail::TaskState<T>::Strand> strand;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return;
      state_->abort_requested = true;
      strand = state_->strand;
    }
    boost::asio::post(*strand, [s = state_] {
      bool finished;
      {
        std::lock_guard lock(s->mutex);
        finished = s->finished;
      }
      if (!finished) s->signal->emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Waits for the task to end and takes its result. Cancelling the joining coroutine throws
  // operation_aborted there and leaves the task running.
  boost::asio::awaitable<JoinResult<T>> join() {
    auto s = state_;
    co_await detail::wait_in(s, &detail::TaskState<T>::joiners,
                             [](const auto& st) { return st.finished; });
    std::lock_guard lock(s->mutex);
    if (s->joined) co_return std::unexpected(JoinError::already_joined);
    s->joined = true;
    if (s->error) {
      if (s->abort_requested) co_return std::unexpected(JoinError::aborted);
      std::rethrow_exception(s->error);
    }
    if (!s->value) co_return std::unexpected(JoinError::aborted);
    if constexpr (std::is_void_v<T>) {
      co_return JoinResult<void>{};
    } else {
      co_return std::move(*s->value);
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `work` on a new strand of `ex` and returns its handle.
template <class T>
Task<T> spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<T> work) {
  auto state = std::make_shared<detail::TaskState<T>>(std::move(ex));
  boost::asio::co_spawn(
      *state->strand, detail::quiet_tail(std::move(work)),
      boost::asio::bind_cancellation_slot(state->signal->slot(), detail::TaskCompletion<T>(state)));
  return Task<T>(std::move(state));
}

// Starts `work` on a new strand of `ex` with nobody waiting for it. An exception escaping it
// ends up in the worker loop, which reports it as an error event.
inline void spawn_detached(boost::asio::any_io_executor ex, boost::asio::awaitable<void> work) {
  auto strand = make_strand_of(std::move(ex));
  boost::asio::co_spawn(std::move(strand), detail::quiet_tail(std::move(work)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace nilvo::runtime
