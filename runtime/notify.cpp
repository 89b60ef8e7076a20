/*
 * Keeps the permit flag and the queue of waiters under one mutex, so a notification either
 * completes a queued wait or is stored for the next one.
 */
#include "runtime/notify.hpp"

#include <mutex>

namespace nilvo::runtime {

namespace detail {

struct NotifyState {
  std::mutex mutex;
  bool permit = false;
  WaitQueue<boost::system::error_code> waiters;
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  while (!state_->waiters.empty()) {
    // A waiter that refuses the completion is passed over, so the notification reaches the next in
    // line or becomes the permit.
    if (state_->waiters.pop()->complete(boost::system::error_code{})) return;
  }
  state_->permit = true;
}

boost::asio::awaitable<void> Notify::wait() {
  // The coroutine's own reference keeps the state alive if the Notify is destroyed during the
  // wait.
  auto s = state_;
  co_await detail::wait_in(s, &detail::NotifyState::waiters,
                           [](detail::NotifyState& st) { return std::exchange(st.permit, false); });
}

bool Notify::try_take() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace nilvo::runtime
