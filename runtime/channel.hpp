#pragma once
// Many-producer single-consumer channels.
//
//   auto [tx, rx] = channel<Chunk>(16);        // bounded: send() waits for room
//   auto [tx, rx] = unbounded_channel<Event>();
//   co_await tx.send(chunk);                   // std::expected<void, SendError<T>>
//   std::optional<Chunk> c = co_await rx.recv();   // nullopt: closed and drained
//
// Items arrive in the order they were sent; senders waiting for room are served first come
// first served (a waiting sender's item is handed straight into the buffer when room appears).
// Sender is copyable; when the last copy goes, the channel closes and the receiver, after the
// buffered items, gets nullopt. Receiver::close() (or dropping the Receiver) refuses further
// sends; items already buffered stay readable. A cancelled send or recv throws
// operation_aborted in its coroutine; a cancelled send keeps its item out of the channel, a
// cancelled recv leaves its item in it. A WeakSender (Sender::weak()) sends without keeping the
// channel open: once the last Sender has gone its sends are refused as closed.

#include "runtime/timer.hpp"
#include "runtime/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nilvo::runtime {

// A send refused because the channel is closed; the item comes back.
template <class T>
struct SendError {
  T value;
};

enum class TrySendReason { full, closed };
template <class T>
struct TrySendError {
  TrySendReason reason;
  T value;
};

enum class TryRecvError { empty, closed };

namespace detail {

template <class T>
struct ChannelState {
  using ReadyWaiter = Waiter<boost::system::error_code>;
  using SendWaiter = Waiter<boost::system::error_code, bool>;  // bool: delivered
  struct PendingSend {
    std::shared_ptr<std::optional<T>> item;
    std::shared_ptr<SendWaiter> waiter;
  };

  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  Fifo<T> items;
  Fifo<PendingSend> pending_sends;
  WaitQueue<boost::system::error_code> readers;  // wait for an item or the close
  std::size_t senders = 1;
  bool closed = false;

  // Called with `mutex` held.
  void wake_readers_locked() { readers.complete_all(boost::system::error_code{}); }

  // Queues `value` when there is room right now (Sender::try_send, WeakSender::try_send).
  std::expected<void, TrySendError<T>> try_push(T value) {
    std::lock_guard lock(mutex);
    if (closed) return std::unexpected(TrySendError<T>{TrySendReason::closed, std::move(value)});
    if (!pending_sends.empty() || items.size() >= capacity) {
      return std::unexpected(TrySendError<T>{TrySendReason::full, std::move(value)});
    }
    items.push_back(std::move(value));
    wake_readers_locked();
    return {};
  }

  void close_locked() {
    if (closed) return;
    closed = true;
    auto sends = std::move(pending_sends);
    pending_sends.clear();
    for (auto& p : sends) p.waiter->complete(boost::system::error_code{}, false);
    wake_readers_locked();
  }

  // Moves waiting senders' items into freed room. Called with `mutex` held.
  void admit_pending_locked() {
    while (!pending_sends.empty() && items.size() < capacity) {
      PendingSend p = pending_sends.take_front();
      if (p.waiter->complete(boost::system::error_code{}, true)) {
        items.push_back(std::move(**p.item));
        p.item->reset();
      }
    }
  }

  void cancel_send(const SendWaiter* w) {
    std::lock_guard lock(mutex);
    for (auto it = pending_sends.begin(); it != pending_sends.end(); ++it) {
      if (it->waiter.get() == w) {
        auto waiter = std::move(it->waiter);
        pending_sends.erase(it);
        waiter->complete(aborted(), false);
        return;
      }
    }
  }
};

}  // namespace detail

template <class T>
class WeakSender;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender now (the channel closes when it was the last one).
  void reset() {
    auto s = std::move(state_);
    if (!s) return;
    std::lock_guard lock(s->mutex);
    if (--s->senders == 0) s->close_locked();
  }

  // Waits for room, then queues `value`; SendError when the channel is (or gets) closed.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    auto s = state_;
    auto item = std::make_shared<std::optional<T>>(std::move(value));
    // Named: GCC 12 destroys temporaries inside a co_await operand twice.
    auto initiation = [s, item](auto handler) {
      std::lock_guard lock(s->mutex);
      if (s->closed) return detail::complete_now(std::move(handler), boost::system::error_code{}, false);
      if (s->pending_sends.empty() && s->items.size() < s->capacity) {
        s->items.push_back(std::move(**item));
        item->reset();
        s->wake_readers_locked();
        return detail::complete_now(std::move(handler), boost::system::error_code{}, true);
      }
      std::weak_ptr<detail::ChannelState<T>> weak = s;
      s->pending_sends.push_back(
          {item, detail::make_waiter<boost::system::error_code, bool>(
                     std::move(handler), [weak](const auto& w) {
                       if (auto st = weak.lock()) st->cancel_send(w.get());
                     })});
    };
    bool delivered = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                          void(boost::system::error_code, bool)>(
        initiation, boost::asio::use_awaitable);
    if (!delivered) co_return std::unexpected(SendError<T>{std::move(**item)});
    {
      std::lock_guard lock(s->mutex);
      s->wake_readers_locked();  // a handed-over item is in the buffer now
    }
    co_return std::expected<void, SendError<T>>{};
  }

  // Queues `value` when there is room right now.
  std::expected<void, TrySendError<T>> try_send(T value) { return state_->try_push(std::move(value)); }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // A handle on the same channel that does not count as one of its senders.
  WeakSender<T> weak() const;

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class WeakSender {
 public:
  WeakSender() = default;

  // As Sender::try_send; refused as closed once the channel has closed (or is gone).
  std::expected<void, TrySendError<T>> try_send(T value) const {
    if (auto s = state_.lock()) return s->try_push(std::move(value));
    return std::unexpected(TrySendError<T>{TrySendReason::closed, std::move(value)});
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(std::weak_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::weak_ptr<detail::ChannelState<T>> state_;
};

template <class T>
WeakSender<T> Sender<T>::weak() const {
  return WeakSender<T>(state_);
}

namespace detail {
// An item is buffered or the channel is closed (checked under the state's mutex).
struct ChannelReady {
  template <class S>
  static bool holds(const S& s) {
    return !s.items.empty() || s.closed;
  }
};
}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next item; nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == TryRecvError::closed) co_return std::nullopt;
      co_await ready();
      // A wait raced against another one (a || b) can be woken for its item just after the other
      // side won and cancelled it: an item taken now would be dropped with this result.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) throw_aborted();
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
      return std::unexpected(state_->closed ? TryRecvError::closed : TryRecvError::empty);
    }
    T value = state_->items.take_front();
    state_->admit_pending_locked();
    return value;
  }

  // Completes once try_recv() would not say `empty` (an item is buffered or the channel is
  // closed). Used by select(); consumes nothing.
  // A wake-up can come after the item it announced was taken (a sender admitted from the
  // waiting list wakes readers once more): the condition is checked again after each one.
  boost::asio::awaitable<void> ready() {
    auto s = state_;
    for (;;) {
      auto waiting = detail::wait_in(s, &detail::ChannelState<T>::readers, [](const auto& st) { return detail::ChannelReady::holds(st); });
      co_await std::move(waiting);
      {
        std::lock_guard lock(s->mutex);
        if (detail::ChannelReady::holds(*s)) co_return;
      }
      // A cancellation that came with the wake-up finds no wait to abort.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) throw_aborted();
    }
  }

  // As ready(), but gives up at `deadline`: true when ready, false when the deadline passed
  // first. Cheaper than a select with a timer branch on a hot path (no task per wait).
  boost::asio::awaitable<bool> ready_until(std::chrono::steady_clock::time_point deadline) {
    auto s = state_;
    for (;;) {
      auto waiting = detail::wait_in_until(s, &detail::ChannelState<T>::readers, [](const auto& st) { return detail::ChannelReady::holds(st); }, deadline);
      const bool woken = co_await std::move(waiting);
      std::lock_guard lock(s->mutex);
      if (detail::ChannelReady::holds(*s)) co_return true;
      if (!woken) co_return false;
    }
  }

  // For select(): queues `w` to be completed once ready() would complete, unless that holds
  // now (then false, and nothing is queued). unwatch() takes it out again.
  bool watch(const std::shared_ptr<detail::Waiter<boost::system::error_code>>& w) {
    return detail::watch_in(*state_, &detail::ChannelState<T>::readers,
                            [](const auto& st) { return detail::ChannelReady::holds(st); }, w);
  }
  void unwatch(const detail::Waiter<boost::system::error_code>* w) {
    detail::unwatch_in(*state_, &detail::ChannelState<T>::readers, w);
  }

  // Refuses further sends; buffered items stay readable.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  // Senders waiting for room.
  std::size_t waiting_senders() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending_sends.size();
  }

 private:
  void drop() {
    auto s = std::move(state_);
    if (!s) return;
    detail::Fifo<T> items;  // destroyed outside the lock
    std::lock_guard lock(s->mutex);
    s->close_locked();
    items.swap(s->items);
  }

  [[noreturn]] static void throw_aborted() {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel buffering up to `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel whose send() never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace nilvo::runtime
