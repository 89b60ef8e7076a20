/*
 * Joins a sender and a receiver through one shared, mutex-guarded state that lives until its last
 * reference goes. Sending and dropping both go through finish(), which marks the sender done and
 * wakes the readers; recv() waits for that mark and then lets try_recv() tell a value from a drop.
 * Each end gives up its pointer once it is finished, so a null pointer means a spent or moved-from
 * end.
 */
#pragma once
// One-shot channel: one value, sent once, awaited once.
//
//   auto [tx, rx] = oneshot<Reply>();
//   tx.send(reply);                          // std::expected<void, Reply>: receiver gone
//   auto r = co_await rx.recv();             // std::expected<Reply, OneshotError>
//
// A sender destroyed without sending makes recv() yield OneshotError::sender_dropped.

#include "runtime/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nilvo::runtime {

enum class OneshotError { sender_dropped, already_received, empty };

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  // Empty while sender_done is set means dropped without sending, or already taken if `received`
  // is set too.
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool received = false;
  bool receiver_gone = false;
  WaitQueue<boost::system::error_code> readers;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      // The old channel is ended first; otherwise a reader waiting on it would not learn that its
      // sender has gone.
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers `value`; gives it back when the receiver is gone (or it was sent already).
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return std::unexpected(std::move(value));
    }
    // Success means that the value was stored, not that it was received.
    finish(std::move(value));
    return {};
  }

  bool is_receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void finish(std::optional<T> value) {
    // Moving the pointer out makes a later finish() do nothing, so the destructor cannot overwrite
    // a sent value with nullopt. As `s` is declared before the lock, the mutex is released before
    // the state can be destroyed.
    auto s = std::move(state_);
    if (!s) return;
    std::lock_guard lock(s->mutex);
    s->value = std::move(value);
    s->sender_done = true;
    s->readers.complete_all(boost::system::error_code{});
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { leave(); }

  boost::asio::awaitable<std::expected<T, OneshotError>> recv() {
    co_await detail::wait_in(state_, &detail::OneshotState<T>::readers,
                             [](const auto& s) { return s.sender_done; });
    co_return try_recv();
  }

  // The value when it is there; `empty` while the sender may still send.
  std::expected<T, OneshotError> try_recv() {
    if (!state_) return std::unexpected(OneshotError::already_received);
    std::lock_guard lock(state_->mutex);
    // Tested before `value`, which is emptied when taken: a second call would otherwise report
    // sender_dropped.
    if (state_->received) return std::unexpected(OneshotError::already_received);
    // An unset value says nothing until the sender is done, so this test also has to precede the
    // one on `value`.
    if (!state_->sender_done) return std::unexpected(OneshotError::empty);
    if (!state_->value) return std::unexpected(OneshotError::sender_dropped);
    state_->received = true;
    T v = std::move(*state_->value);
    state_->value.reset();
    return v;
  }

 private:
  // Lets a later send() hand its value back. A value already stored is left alone and goes with
  // the state.
  void leave() {
    auto s = std::move(state_);
    if (!s) return;
    std::lock_guard lock(s->mutex);
    s->receiver_gone = true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace nilvo::runtime
