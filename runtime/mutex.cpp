/*
 * Keeps a flag and a queue of waiters in a state shared by the Mutex and its guards, under a
 * briefly held std::mutex. Unlocking pops waiters until one accepts completion; the flag is
 * cleared only if none does, so try_lock() cannot slip in during a hand-over.
 */
#include "runtime/mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace nilvo::runtime {

namespace detail {

struct MutexState {
  std::mutex mutex;
  bool locked = false;
  WaitQueue<boost::system::error_code> waiters;

  void unlock() {
    std::lock_guard lock(mutex);
    while (!waiters.empty()) {
      if (waiters.pop()->complete(boost::system::error_code{})) return;  // handed over
    }
    locked = false;
  }
};

}  // namespace detail

Mutex::Guard& Mutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Mutex::Guard::unlock() {
  // Moving the pointer out first leaves the guard empty, so a second unlock() or the destructor
  // does nothing.
  if (auto s = std::move(state_)) s->unlock();
}

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}

boost::asio::awaitable<Mutex::Guard> Mutex::lock() {
  // This copy keeps the state alive while the coroutine is suspended, even if the Mutex goes away
  // meanwhile.
  auto s = state_;
  // Free: take it now. Held: an unlock hands it to the oldest waiter (`locked` stays true).
  co_await detail::wait_in(s, &detail::MutexState::waiters,
                           [](detail::MutexState& st) { return !std::exchange(st.locked, true); });
  co_return Guard(std::move(s));
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool Mutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t Mutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace nilvo::runtime
