#pragma once
// Wait on several sources and take the first one that is ready.
//
//   auto r = co_await select(on_recv(data_rx), on_recv(control_rx), on_sleep(5s));
//   switch (r.index()) { case 0: ... std::get<0>(r) ... }
//
// Sources are polled in a fresh random order on every call, so a busy source cannot starve
// the others. Channel-like sources (on_recv, on_broadcast) are only looked at, never consumed,
// unless they win: no item is ever lost. An on_await branch runs its awaitable while select
// waits; when another branch wins, it is cancelled and its result (if any) is discarded, as
// with asio's awaitable operators. Cancelling the selecting coroutine cancels every branch.
//
// Channel and broadcast branches register on their source while select waits, and timer
// branches (on_sleep, on_deadline) arm one wait on the context's shared timer for the call
// (DueWait): no task runs for them, and a branch that loses is just taken off its
// source or the timer's list, without an exception through any frame or a wake-up of another
// thread.
// Only on_await branches (and branches that offer nothing but wait()) run as tasks of their
// own, started at the call's first wait, and are aborted and joined when it ends.

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <atomic>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace nilvo::runtime {

namespace detail {

std::minstd_rand& select_random();

template <class T>
class RecvBranch {
 public:
  using value_type = std::optional<T>;  // nullopt: the channel is closed and drained
  explicit RecvBranch(Receiver<T>& rx) : rx_(&rx) {}
  std::optional<value_type> try_ready() {
    auto r = rx_->try_recv();
    // Built in place: GCC 12 at -O2 takes the copy of an empty inner optional for a read of
    // an uninitialised value (-Wmaybe-uninitialized).
    if (r) return std::optional<value_type>(std::in_place, std::move(*r));
    if (r.error() == TryRecvError::closed) return std::optional<value_type>(std::in_place);
    return std::nullopt;
  }
  bool watch(const std::shared_ptr<Waiter<boost::system::error_code>>& w) { return rx_->watch(w); }
  void unwatch(const Waiter<boost::system::error_code>* w) { rx_->unwatch(w); }

 private:
  Receiver<T>* rx_;
};

template <class T>
class BroadcastBranch {
 public:
  using value_type = std::expected<T, BroadcastError>;
  explicit BroadcastBranch(BroadcastReceiver<T>& rx) : rx_(&rx) {}
  std::optional<value_type> try_ready() {
    auto r = rx_->try_recv();
    if (!r && r.error().kind == BroadcastError::empty) return std::nullopt;
    return value_type(std::move(r));
  }
  bool watch(const std::shared_ptr<Waiter<boost::system::error_code>>& w) { return rx_->watch(w); }
  void unwatch(const Waiter<boost::system::error_code>* w) { rx_->unwatch(w); }

 private:
  BroadcastReceiver<T>* rx_;
};

template <class T>
class AwaitBranch {
 public:
  using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  explicit AwaitBranch(boost::asio::awaitable<T> a)
      : shared_(std::make_shared<Shared>()) {
    shared_->work.emplace(std::move(a));
  }

  std::optional<value_type> try_ready() {
    // The result is written by the branch's own task while select may be polling.
    if (!shared_->has_result.load(std::memory_order_acquire)) return std::nullopt;
    shared_->has_result.store(false, std::memory_order_relaxed);
    return std::exchange(shared_->result, std::nullopt);
  }

  boost::asio::awaitable<void> wait() {
    auto s = shared_;
    if (!s->work) {
      // Started before and lost: it never becomes ready again (until cancelled).
      Timer never(co_await boost::asio::this_coro::executor, Timer::time_point::max());
      co_await never.async_wait(boost::asio::use_awaitable);
      co_return;
    }
    auto work = std::move(*s->work);
    s->work.reset();
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      s->result.emplace();
    } else {
      s->result.emplace(co_await std::move(work));
    }
    s->has_result.store(true, std::memory_order_release);
  }

 private:
  struct Shared {
    std::optional<boost::asio::awaitable<T>> work;
    std::optional<value_type> result;
    std::atomic<bool> has_result{false};
  };
  std::shared_ptr<Shared> shared_;
};

template <std::size_t N, class F>
void with_index(std::size_t i, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((i == I ? (f.template operator()<I>(), 0) : 0), ...);
  }(std::make_index_sequence<N>{});
}

// One select call's wake-ups. The selecting coroutine, while it waits, is the current waiter;
// every source calls wake() when it may be ready, after which select polls all branches again.
// A wake-up that comes while nobody waits is kept for the next wait.
class SelectCore {
 public:
  using Wake = Waiter<boost::system::error_code>;

  void wake() {
    std::shared_ptr<Wake> w;
    {
      std::lock_guard lock(mutex_);
      if (!current_) {
        woken_ = true;
        return;
      }
      w = std::move(current_);
    }
    w->complete(boost::system::error_code{});
  }

  // Makes `w` the current waiter; completes it at once when a wake-up is pending.
  void arm(std::shared_ptr<Wake> w) {
    {
      std::lock_guard lock(mutex_);
      if (!woken_) {
        current_ = std::move(w);
        return;
      }
      woken_ = false;
    }
    w->complete(boost::system::error_code{});
  }

  // After a wait: whatever woke since, the next poll sees it.
  void disarm() {
    std::lock_guard lock(mutex_);
    current_.reset();
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Wake> current_;
  bool woken_ = false;
};

// What a channel-like source queues while select waits on it: no handler of its own, its
// completion only wakes the select (under the source's lock: source -> core -> waiter).
class SelectWatch final : public Waiter<boost::system::error_code> {
 public:
  explicit SelectWatch(std::shared_ptr<SelectCore> core) : core_(std::move(core)) {}
  bool complete(boost::system::error_code) override {
    core_->wake();
    return true;
  }
  void drop() noexcept override {}

 private:
  std::shared_ptr<SelectCore> core_;
};

// Branches that register on their source for each wait (channels, broadcasts).
template <class B>
concept WatchedBranch = requires(B b, const std::shared_ptr<Waiter<boost::system::error_code>>& w) {
  { b.watch(w) } -> std::same_as<bool>;
  b.unwatch(w.get());
};

// Branches armed once per select call that wake it when they are ready (timers).
template <class B>
concept ArmedBranch = requires(B b, boost::asio::any_io_executor ex, std::shared_ptr<SelectCore> core) {
  b.arm(ex, core);
  b.disarm();
};

template <class B>
concept FallbackBranch = !WatchedBranch<B> && !ArmedBranch<B>;

template <class B>
concept SelectBranch = requires(B b) {
  typename B::value_type;
  { b.try_ready() } -> std::same_as<std::optional<typename B::value_type>>;
} && (WatchedBranch<B> || ArmedBranch<B> || requires(B b) {
  { b.wait() } -> std::same_as<boost::asio::awaitable<void>>;
});

// What one wait of a branch that can only be awaited left behind.
struct FallbackEnd {
  std::atomic<bool> ended{false};
  std::exception_ptr error;  // written before `ended`
};

// One branch's wait() as a task of its own; wakes the select when it ends and keeps what it
// threw.
template <std::size_t I, class Tuple>
boost::asio::awaitable<void> wait_branch(std::shared_ptr<Tuple> bs, std::shared_ptr<SelectCore> core,
                                         std::shared_ptr<FallbackEnd> end) {
  try {
    co_await std::get<I>(*bs).wait();
  } catch (...) {
    end->error = std::current_exception();
  }
  end->ended.store(true, std::memory_order_release);
  core->wake();
}

// The tasks of the branches that can only be awaited. A channel-like branch whose wait ended
// without an item for us (another reader took it) is waited for again; an awaitable branch is
// started once per call and keeps running until the call ends, so a spurious wake-up of another
// branch never loses it. Every task is aborted and joined before the call returns, also when
// the selecting coroutine itself is cancelled, so no branch outlives the call. Only our own
// task machinery carries the cancellations (asio 1.81's co_spawn cancellation handler can
// touch a finished coroutine's state when the two race).
template <class Tuple, std::size_t N>
class FallbackWaits {
 public:
  FallbackWaits(std::shared_ptr<Tuple> bs, std::shared_ptr<SelectCore> core)
      : bs_(std::move(bs)), core_(std::move(core)) {}

  // Starts the wait of branch I unless it is still waiting. A wait that has ended needs
  // nothing more of us: its task only finishes (it keeps what it uses alive).
  template <std::size_t I>
  void start(const boost::asio::any_io_executor& ex) {
    auto& slot = slots_[I];
    if (slot.end && !slot.end->ended.load(std::memory_order_acquire)) return;
    slot.end = std::make_shared<FallbackEnd>();
    slot.task = spawn(ex, wait_branch<I>(bs_, core_, slot.end));
  }

  // What an ended wait threw, if any.
  std::exception_ptr failure() const {
    for (const auto& s : slots_) {
      if (s.end && s.end->ended.load(std::memory_order_acquire) && s.end->error) return s.end->error;
    }
    return nullptr;
  }

  // Aborts every branch's task and waits for each to end. A cancellation of the selecting
  // coroutine meanwhile (a second abort) ends a join, not the wait: the task is joined again,
  // and the cancellation is the caller's to see at its next wait.
  boost::asio::awaitable<void> stop() {
    for (auto& s : slots_) s.task.abort();
    const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
    bool cancelled = false;
    for (auto& s : slots_) {
      while (s.task.valid()) {
        try {
          auto joined = s.task.join();
          (void)co_await std::move(joined);
          break;
        } catch (const boost::system::system_error& e) {
          if (e.code() != boost::asio::error::operation_aborted) throw;
          cancelled = true;
        }
        // Our own state is cancelled now: the next join must not throw at its co_await.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
      }
    }
    if (cancelled) co_await boost::asio::this_coro::throw_if_cancelled(throwing);
  }

 private:
  struct Slot {
    Task<void> task;
    std::shared_ptr<FallbackEnd> end;
  };
  std::shared_ptr<Tuple> bs_;
  std::shared_ptr<SelectCore> core_;
  std::array<Slot, N> slots_{};
};

// Arms the timers and starts the waits of the branches that can only be awaited.
template <class Tuple, std::size_t N>
void arm_branches(Tuple& bs, const boost::asio::any_io_executor& ex, const std::shared_ptr<SelectCore>& core,
                  FallbackWaits<Tuple, N>* fallbacks) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       using Bi = std::tuple_element_t<I, Tuple>;
       if constexpr (ArmedBranch<Bi>) {
         std::get<I>(bs).arm(ex, core);
       } else if constexpr (FallbackBranch<Bi>) {
         fallbacks->template start<I>(ex);
       }
     }()),
     ...);
  }(std::make_index_sequence<N>{});
}

// Cancels the timers of a call that is over.
template <class Tuple, std::size_t N>
void disarm_branches(Tuple& bs) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if constexpr (ArmedBranch<std::tuple_element_t<I, Tuple>>) std::get<I>(bs).disarm();
     }()),
     ...);
  }(std::make_index_sequence<N>{});
}

// Suspends until `core` is woken or the selecting coroutine is cancelled (operation_aborted);
// while suspended, the watched branches are queued on their sources.
template <class Tuple, std::size_t N>
boost::asio::awaitable<void> wait_for_wake(Tuple& bs, const std::shared_ptr<SelectCore>& core,
                                           const std::shared_ptr<SelectWatch>& watch) {
  using boost::system::error_code;
  auto initiation = [&bs, &core, &watch](auto handler) {
    auto w = make_waiter<error_code>(std::move(handler), [](const auto& self) { self->complete(aborted()); });
    core->arm(std::move(w));
    std::shared_ptr<Waiter<error_code>> as_waiter = watch;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         using Bi = std::tuple_element_t<I, Tuple>;
         if constexpr (WatchedBranch<Bi>) {
           if (!std::get<I>(bs).watch(as_waiter)) core->wake();
         }
       }()),
       ...);
    }(std::make_index_sequence<N>{});
  };
  // Named: GCC 12 destroys temporaries inside a co_await operand twice.
  auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code)>(
      initiation, boost::asio::use_awaitable);
  std::exception_ptr failure;
  try {
    co_await std::move(waiting);
  } catch (...) {
    failure = std::current_exception();
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       using Bi = std::tuple_element_t<I, Tuple>;
       if constexpr (WatchedBranch<Bi>) std::get<I>(bs).unwatch(watch.get());
     }()),
     ...);
  }(std::make_index_sequence<N>{});
  core->disarm();
  if (failure) std::rethrow_exception(failure);
}

// Branch: a deadline on the clock of the selecting coroutine's executor.
class TimerBranch {
 public:
  using value_type = std::monostate;
  TimerBranch(std::optional<Timer::time_point> at, Timer::duration after)
      : shared_(std::make_shared<Shared>()), at_(at), after_(after) {}

  std::optional<value_type> try_ready() {
    if (shared_->fired.load(std::memory_order_acquire)) return value_type{};
    return std::nullopt;
  }

  // Arms the wait at the first wait of the call (as a sleep started then would be).
  void arm(boost::asio::any_io_executor ex, const std::shared_ptr<SelectCore>& core) {
    if (shared_->armed) return;
    shared_->armed = true;
    const Timer::time_point at = at_ ? *at_ : after_from_now(ex);
    shared_->wait = DueWait(std::move(ex), at, [weak = std::weak_ptr<Shared>(shared_), core] {
      if (auto s = weak.lock()) s->fired.store(true, std::memory_order_release);
      core->wake();
    });
  }
  // A losing wait is dropped; if it came meanwhile, its call finds nothing to do.
  void disarm() { shared_->wait.drop(); }

 private:
  struct Shared {
    DueWait wait;
    bool armed = false;
    std::atomic<bool> fired{false};
  };
  Timer::time_point after_from_now(const boost::asio::any_io_executor& ex) const {
    const Timer::time_point now = clock_of(ex).now();
    return after_ > Timer::time_point::max() - now ? Timer::time_point::max() : now + after_;
  }
  std::shared_ptr<Shared> shared_;  // the timer's handler may run after the branch is gone
  std::optional<Timer::time_point> at_;
  Timer::duration after_;
};

}  // namespace detail

// Branch: the next item of a channel (std::optional<T>; nullopt once closed and drained).
template <class T>
detail::RecvBranch<T> on_recv(Receiver<T>& rx) {
  return detail::RecvBranch<T>(rx);
}

// Branch: the next broadcast result (item, lagged or closed).
template <class T>
detail::BroadcastBranch<T> on_broadcast(BroadcastReceiver<T>& rx) {
  return detail::BroadcastBranch<T>(rx);
}

// Branch: `d` has passed since the select started waiting (std::monostate). Cheaper than
// on_await(sleep_for(d)): no task, and a losing timer is just cancelled.
inline detail::TimerBranch on_sleep(Timer::duration d) { return detail::TimerBranch(std::nullopt, d); }

// Branch: the clock reached `at` (std::monostate); as on_sleep.
inline detail::TimerBranch on_deadline(Timer::time_point at) { return detail::TimerBranch(at, {}); }

// Branch: the result of an awaitable (std::monostate for void).
template <class T>
detail::AwaitBranch<T> on_await(boost::asio::awaitable<T> a) {
  return detail::AwaitBranch<T>(std::move(a));
}

template <detail::SelectBranch... B>
boost::asio::awaitable<std::variant<typename B::value_type...>> select(B... branches) {
  namespace asio = boost::asio;
  using Result = std::variant<typename B::value_type...>;
  using Tuple = std::tuple<B...>;
  constexpr std::size_t N = sizeof...(B);
  constexpr bool kFallbacks = (detail::FallbackBranch<B> || ...);
  auto shared = std::make_shared<Tuple>(std::move(branches)...);
  auto& bs = *shared;
  std::shared_ptr<detail::SelectCore> core;  // made at the first wait
  std::shared_ptr<detail::SelectWatch> watch;
  std::optional<detail::FallbackWaits<Tuple, N>> fallbacks;
  std::exception_ptr failure;
  std::optional<Result> out;
  for (;;) {
    std::array<std::size_t, N> order;
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), detail::select_random());
    for (std::size_t i : order) {
      detail::with_index<N>(i, [&]<std::size_t I>() {
        if (out) return;
        if (auto v = std::get<I>(bs).try_ready()) out.emplace(std::in_place_index<I>, std::move(*v));
      });
    }
    if (out) break;

    // Nothing ready: wait until one branch may be, then poll again.
    if (!core) {
      core = std::make_shared<detail::SelectCore>();
      watch = std::make_shared<detail::SelectWatch>(core);
      if constexpr (kFallbacks) fallbacks.emplace(shared, core);
    }
    auto ex = co_await asio::this_coro::executor;
    detail::arm_branches<Tuple, N>(bs, ex, core, fallbacks ? &*fallbacks : nullptr);
    try {
      // Named: GCC 12 destroys temporaries inside a co_await operand twice.
      auto waiting = detail::wait_for_wake<Tuple, N>(bs, core, watch);
      co_await std::move(waiting);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
    if constexpr (kFallbacks) {
      if (auto e = fallbacks->failure()) {
        failure = e;
        break;
      }
    }
  }
  detail::disarm_branches<Tuple, N>(bs);
  if (fallbacks) {
    // However the call ends, its branches' tasks are stopped and joined before it does: they may
    // use what the caller owns. A cancellation must not cut that short. One that came after a
    // branch had won, before this coroutine ran again, left the wait complete and the state
    // cancelled: a co_await would throw at once and leave the branches running. The call then
    // ends as cancelled, as it would have from any co_await.
    if (!failure) {
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        failure = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted, "select"));
      }
    }
    if (failure) {
      co_await asio::this_coro::reset_cancellation_state();
      co_await asio::this_coro::throw_if_cancelled(false);
    }
    auto stopping = fallbacks->stop();
    co_await std::move(stopping);
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

}  // namespace nilvo::runtime
