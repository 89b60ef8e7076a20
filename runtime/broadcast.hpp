#pragma once
// Broadcast: every receiver sees every item sent after it subscribed, from a bounded ring.
//
//   auto [tx, rx] = broadcast<Event>(64);
//   tx.send(e);                                  // number of receivers now
//   auto r = co_await rx.recv();                 // std::expected<Event, BroadcastError>
//
// The ring keeps the last `capacity` items; a receiver that fell further behind gets one
// BroadcastError{lagged, n} (n = items it missed) and continues from the oldest kept item.
// When every sender is gone, receivers read what is left, then get BroadcastError{closed}.
// Senders and receivers are copyable; a receiver copy continues from the same position.

#include "runtime/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace nilvo::runtime {

struct BroadcastError {
  enum Kind {
    lagged,  // `skipped` items were lost; reading goes on from the oldest kept item
    closed,  // every sender is gone and everything was read
    empty,   // try_recv only: nothing new yet
  };
  Kind kind;
  std::uint64_t skipped = 0;  // for `lagged`
  bool operator==(const BroadcastError&) const = default;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> ring;
  std::uint64_t head_seq = 0;  // sequence number of ring.front()
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  WaitQueue<boost::system::error_code> readers;

  std::uint64_t end_seq() const { return head_seq + ring.size(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), next_(next) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  BroadcastReceiver(const BroadcastReceiver& o) : BroadcastReceiver(o.state_, o.next_) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : state_(std::move(o.state_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  boost::asio::awaitable<std::expected<T, BroadcastError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != BroadcastError::empty) co_return r;
      co_await ready();
    }
  }

  // The next item, or lagged / closed / empty.
  std::expected<T, BroadcastError> try_recv() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (next_ < s.head_seq) {
      std::uint64_t missed = s.head_seq - next_;
      next_ = s.head_seq;
      return std::unexpected(BroadcastError{BroadcastError::lagged, missed});
    }
    if (next_ < s.end_seq()) return s.ring[static_cast<std::size_t>(next_++ - s.head_seq)];
    return std::unexpected(
        BroadcastError{s.closed ? BroadcastError::closed : BroadcastError::empty, 0});
  }

  // Completes when try_recv() has an item or a lag to report, or all senders are gone.
  // For select(): as Receiver::watch and unwatch.
  bool watch(const std::shared_ptr<detail::Waiter<boost::system::error_code>>& w) {
    return detail::watch_in(*state_, &detail::BroadcastState<T>::readers,
                            [next = next_](const auto& s) { return next < s.end_seq() || s.closed; }, w);
  }
  void unwatch(const detail::Waiter<boost::system::error_code>* w) {
    detail::unwatch_in(*state_, &detail::BroadcastState<T>::readers, w);
  }

  boost::asio::awaitable<void> ready() {
    std::uint64_t next = next_;
    return detail::wait_in(state_, &detail::BroadcastState<T>::readers,
                           [next](const auto& s) { return next < s.end_seq() || s.closed; });
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->closed = true;
      state_->readers.complete_all(boost::system::error_code{});
    }
  }

  // Appends `value` to the ring (dropping the oldest item when full); the receiver count.
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    s.ring.push_back(std::move(value));
    if (s.ring.size() > s.capacity) {
      s.ring.pop_front();
      ++s.head_seq;
    }
    s.readers.complete_all(boost::system::error_code{});
    return s.receivers;
  }

  // A receiver that sees items sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::uint64_t next;
    {
      std::lock_guard lock(state_->mutex);
      next = state_->end_seq();
    }
    return BroadcastReceiver<T>(state_, next);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace nilvo::runtime
