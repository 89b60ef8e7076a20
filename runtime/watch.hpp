#pragma once
// Watch: a single latest value; receivers wait for it to change.
//
//   auto [tx, rx] = watch<Status>(Status{});
//   tx.send(s);                           // replaces the value, wakes every receiver
//   while (co_await rx.changed()) use(rx.borrow());
//
// changed() returns at once when a value newer than the last one this receiver saw is there,
// and false once the sender is gone (after every value was seen). Receivers are copyable; a
// copy starts from its origin's view.

#include "runtime/timer.hpp"
#include "runtime/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace nilvo::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitQueue<boost::system::error_code> readers;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(std::make_shared<std::uint64_t>(seen)) {}
  // A copy starts from the same mark and keeps its own from then on.
  WatchReceiver(const WatchReceiver& other)
      : state_(other.state_), seen_(std::make_shared<std::uint64_t>(other.mark())) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) {
      auto mark = std::make_shared<std::uint64_t>(other.mark());
      state_ = other.state_;
      seen_ = std::move(mark);
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A copy of the current value; marks it seen.
  T borrow() {
    std::lock_guard lock(state_->mutex);
    *seen_ = state_->version;
    return state_->value;
  }

  // Waits for a value this receiver has not seen; false when the sender is gone. After the
  // wait it touches only the shared state and the shared seen mark, never this object, so a
  // wait that completes while its receiver is being destroyed stays harmless.
  boost::asio::awaitable<bool> changed() {
    auto s = state_;
    auto mark = seen_;
    const std::uint64_t seen = *mark;
    co_await detail::wait_in(s, &detail::WatchState<T>::readers,
                             [seen](const auto& st) { return st.version != seen || st.closed; });
    std::lock_guard lock(s->mutex);
    if (s->version == seen) co_return false;  // closed with nothing new
    *mark = s->version;
    co_return true;
  }

  // As changed(), bounded by `deadline`: false when it passed with nothing new, or when the
  // sender is gone with nothing new.
  boost::asio::awaitable<bool> changed_until(std::chrono::steady_clock::time_point deadline) {
    auto s = state_;
    auto mark = seen_;
    const std::uint64_t seen = *mark;
    auto waiting = detail::wait_in_until(
        s, &detail::WatchState<T>::readers, [seen](const auto& st) { return st.version != seen || st.closed; },
        deadline);
    (void)co_await std::move(waiting);
    std::lock_guard lock(s->mutex);
    if (s->version == seen) co_return false;
    *mark = s->version;
    co_return true;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != *seen_;
  }

 private:
  std::uint64_t mark() const {
    std::lock_guard lock(state_->mutex);
    return *seen_;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<std::uint64_t> seen_;  // guarded by state_->mutex
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->readers.complete_all(boost::system::error_code{});
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void close() {
    auto s = std::move(state_);
    if (!s) return;
    std::lock_guard lock(s->mutex);
    s->closed = true;
    s->readers.complete_all(boost::system::error_code{});
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace nilvo::runtime
