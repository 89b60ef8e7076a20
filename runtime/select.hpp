#pragma once
// Wait on several sources and take the first one that is ready.
//
//   auto r = co_await select(on_recv(data_rx), on_recv(control_rx), on_await(sleep(5s)));
//   switch (r.index()) { case 0: ... std::get<0>(r) ... }
//
// Sources are polled in a fresh random order on every call, so a busy source cannot starve
// the others. Channel-like sources (on_recv, on_broadcast) are only looked at, never consumed,
// unless they win: no item is ever lost. An on_await branch runs its awaitable while select
// waits; when another branch wins, it is cancelled and its result (if any) is discarded, as
// with asio's awaitable operators. Cancelling the selecting coroutine cancels every branch.

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <memory>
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

template <class B>
concept SelectBranch = requires(B b) {
  typename B::value_type;
  { b.try_ready() } -> std::same_as<std::optional<typename B::value_type>>;
  { b.wait() } -> std::same_as<boost::asio::awaitable<void>>;
};

template <class T>
class RecvBranch {
 public:
  using value_type = std::optional<T>;  // nullopt: the channel is closed and drained
  explicit RecvBranch(Receiver<T>& rx) : rx_(&rx) {}
  std::optional<value_type> try_ready() {
    auto r = rx_->try_recv();
    if (r) return value_type(std::move(*r));
    if (r.error() == TryRecvError::closed) return value_type(std::nullopt);
    return std::nullopt;
  }
  boost::asio::awaitable<void> wait() { return rx_->ready(); }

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
  boost::asio::awaitable<void> wait() { return rx_->ready(); }

 private:
  BroadcastReceiver<T>* rx_;
};

template <class T>
class AwaitBranch {
 public:
  using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  explicit AwaitBranch(boost::asio::awaitable<T> a)
      : shared_(std::make_shared<Shared>(Shared{std::move(a), std::nullopt})) {}

  std::optional<value_type> try_ready() { return std::exchange(shared_->result, std::nullopt); }

  boost::asio::awaitable<void> wait() {
    auto s = shared_;
    if (!s->work) {
      // Started before and lost: it never becomes ready again (until cancelled).
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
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
  }

 private:
  struct Shared {
    std::optional<boost::asio::awaitable<T>> work;
    std::optional<value_type> result;
  };
  std::shared_ptr<Shared> shared_;
};

template <std::size_t N, class F>
void with_index(std::size_t i, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((i == I ? (f.template operator()<I>(), 0) : 0), ...);
  }(std::make_index_sequence<N>{});
}

// One branch's wait() as a task of its own; reports its index (and an exception, if the wait
// threw) to the selecting coroutine.
template <std::size_t I, class Tuple>
boost::asio::awaitable<void> wait_branch(std::shared_ptr<Tuple> bs,
                                         Sender<std::pair<std::size_t, std::exception_ptr>> done) {
  std::exception_ptr error;
  try {
    co_await std::get<I>(*bs).wait();
  } catch (...) {
    error = std::current_exception();
  }
  (void)done.try_send(std::pair<std::size_t, std::exception_ptr>(I, error));
}

// One select call's waits. Each branch's wait() runs as a task of its own and reports to one
// channel. A channel branch whose wait ended without an item for us (another reader took it) is
// waited for again; an awaitable branch is started once per call and keeps running until the
// call ends, so a spurious wake-up of another branch never loses it. Every task is aborted and
// joined before the call returns, also when the selecting coroutine itself is cancelled, so no
// branch outlives the call. Only our own task and channel machinery carries the cancellations
// (asio 1.81's co_spawn cancellation handler can touch a finished coroutine's state when the
// two race).
template <class Tuple, std::size_t N>
class Waits {
 public:
  using Report = std::pair<std::size_t, std::exception_ptr>;

  explicit Waits(std::shared_ptr<Tuple> bs) : bs_(std::move(bs)) {
    auto [tx, rx] = unbounded_channel<Report>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // Starts the wait of every branch not waiting yet, then waits for one report. Returns the
  // index that reported; rethrows what its wait threw.
  boost::asio::awaitable<std::size_t> next() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (std::size_t i = 0; i < N; ++i) {
      if (waiting_[i]) continue;
      if (tasks_[i]) {
        // Its report is in; let it finish before waiting on that branch again.
        auto joined = tasks_[i]->join();
        (void)co_await std::move(joined);
      }
      with_index<N>(i, [&]<std::size_t I>() { tasks_[I].emplace(spawn(ex, wait_branch<I>(bs_, tx_))); });
      waiting_[i] = true;
    }
    auto report = co_await rx_.recv();
    // The channel cannot close while we hold a sender.
    waiting_[report->first] = false;
    if (report->second) std::rethrow_exception(report->second);
    co_return report->first;
  }

  // Aborts and joins every task.
  boost::asio::awaitable<void> stop() {
    for (auto& t : tasks_) {
      if (t) t->abort();
    }
    for (auto& t : tasks_) {
      if (!t) continue;
      auto joined = t->join();
      (void)co_await std::move(joined);
    }
  }

 private:
  std::shared_ptr<Tuple> bs_;
  Sender<Report> tx_;
  Receiver<Report> rx_;
  std::array<std::optional<Task<void>>, N> tasks_{};
  std::array<bool, N> waiting_{};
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

// Branch: the result of an awaitable (std::monostate for void).
template <class T>
detail::AwaitBranch<T> on_await(boost::asio::awaitable<T> a) {
  return detail::AwaitBranch<T>(std::move(a));
}

template <detail::SelectBranch... B>
boost::asio::awaitable<std::variant<typename B::value_type...>> select(B... branches) {
  namespace asio = boost::asio;
  using Result = std::variant<typename B::value_type...>;
  constexpr std::size_t N = sizeof...(B);
  auto shared = std::make_shared<std::tuple<B...>>(std::move(branches)...);
  auto& bs = *shared;
  std::optional<detail::Waits<std::tuple<B...>, N>> waits;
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

    // Nothing ready: wait until one branch is, then poll again.
    if (!waits) waits.emplace(shared);
    try {
      // Named: GCC 12 destroys temporaries inside a co_await operand twice.
      auto next = waits->next();
      (void)co_await std::move(next);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  if (waits) {
    if (failure) {
      // Also when we were cancelled: the branches must be stopped and joined first.
      co_await asio::this_coro::reset_cancellation_state();
      co_await asio::this_coro::throw_if_cancelled(false);
    }
    auto stopping = waits->stop();
    co_await std::move(stopping);
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

}  // namespace nilvo::runtime
