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
#include <boost/asio/experimental/parallel_group.hpp>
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

// Runs every branch's wait() on `strand` and returns when the first is done; the others are
// cancelled. Runs on `strand` itself, so that the group is started and its cancellations are
// emitted on the strand the branches run on.
template <class Tuple, class Strand, std::size_t... I>
boost::asio::awaitable<void> wait_first(Tuple& bs, Strand strand, std::index_sequence<I...>) {
  namespace asio = boost::asio;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, quiet_tail(std::get<I>(bs).wait()), asio::deferred)...);
  auto done = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::size_t first = std::get<0>(done)[0];
  std::exception_ptr error;
  ((first == I ? (error = std::get<I + 1>(done), 0) : 0), ...);
  if (error) std::rethrow_exception(error);
}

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
  std::tuple<B...> bs(std::move(branches)...);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  for (;;) {
    std::array<std::size_t, N> order;
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), detail::select_random());
    std::optional<Result> out;
    for (std::size_t i : order) {
      detail::with_index<N>(i, [&]<std::size_t I>() {
        if (out) return;
        if (auto v = std::get<I>(bs).try_ready()) out.emplace(std::in_place_index<I>, std::move(*v));
      });
    }
    if (out) co_return std::move(*out);

    // Nothing ready: wait on the strand until one branch is, then poll again.
    // Named: GCC 12 destroys temporaries inside a co_await operand twice.
    auto waiting = asio::co_spawn(
        strand, detail::quiet_tail(detail::wait_first(bs, strand, std::make_index_sequence<N>{})),
        asio::use_awaitable);
    co_await std::move(waiting);
  }
}

}  // namespace nilvo::runtime
