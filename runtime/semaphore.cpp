/*
 * Hands out counted permits in arrival order, with one mutex guarding the count, the closed flag
 * and the queue. An acquire takes its permits at once or queues an entry, and returned permits
 * pass through give_back, which serves the queue from the front. The semaphore, its permits and
 * suspended acquires share ownership of the state, so a Permit may outlive its Semaphore. Waiters
 * are completed with the mutex held, so complete() must not resume the coroutine inline.
 */
#include "runtime/semaphore.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace nilvo::runtime {

namespace detail {

// Completion: (error, granted); granted false means closed.
using AcquireWaiter = Waiter<boost::system::error_code, bool>;

struct SemaphoreState {
  struct Entry {
    std::size_t n;
    std::shared_ptr<AcquireWaiter> waiter;
  };

  std::mutex mutex;
  std::size_t available = 0;
  bool closed = false;
  Fifo<Entry> waiters;

  // Grants the queue head while it fits. Called with `mutex` held.
  void grant_locked() {
    while (!waiters.empty() && waiters.front().n <= available) {
      Entry e = waiters.take_front();
      // Permits are deducted only if complete() returns true; a refused entry just leaves the
      // queue. With 3 available and two entries of 2, the first leaves 1 and the second stays
      // queued.
      if (e.waiter->complete(boost::system::error_code{}, true)) available -= e.n;
    }
  }

  void give_back(std::size_t n) {
    std::lock_guard lock(mutex);
    available += n;
    grant_locked();
  }

  // Matches by address. A waiter already granted or closed has left the queue, so a late cancel
  // changes nothing.
  void cancel(const AcquireWaiter* w) {
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->waiter.get() == w) {
        auto waiter = std::move(it->waiter);
        waiters.erase(it);
        waiter->complete(aborted(), false);
        // With 1 available, removing a head that wanted 3 lets a following request for 1 through.
        grant_locked();  // the head may have changed
        return;
      }
    }
  }
};

}  // namespace detail

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Semaphore::Permit::release() {
  // Moving state_ out first makes a second release a no-op.
  if (auto s = std::move(state_); s && count_ > 0) s->give_back(count_);
  count_ = 0;
}

void Semaphore::Permit::forget() {
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

boost::asio::awaitable<std::expected<Semaphore::Permit, SemaphoreClosed>> Semaphore::acquire(
    std::size_t n) {
  auto s = state_;
  // Named: GCC 12 destroys temporaries inside a co_await operand twice.
  auto initiation = [s, n](auto handler) {
    // One lock covers both the checks and the queuing, so no release or close can slip in between
    // and leave this waiter unserved.
    std::lock_guard lock(s->mutex);
    if (s->closed) return detail::complete_now(std::move(handler), boost::system::error_code{}, false);
    if (s->waiters.empty() && n <= s->available) {
      s->available -= n;
      return detail::complete_now(std::move(handler), boost::system::error_code{}, true);
    }
    // A strong pointer in the callback could keep the state alive through its own queue.
    std::weak_ptr<detail::SemaphoreState> weak = s;
    s->waiters.push_back({n, detail::make_waiter<boost::system::error_code, bool>(
                                 std::move(handler), [weak](const auto& w) {
                                   if (auto st = weak.lock()) st->cancel(w.get());
                                 })});
  };
  bool granted = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                      void(boost::system::error_code, bool)>(
      initiation, boost::asio::use_awaitable);
  if (!granted) co_return std::unexpected(SemaphoreClosed{});
  // The permits were already deducted, at initiation or in grant_locked; the Permit only records
  // them.
  co_return Permit(std::move(s), n);
}

std::expected<Semaphore::Permit, TryAcquireError> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(TryAcquireError::closed);
  if (!state_->waiters.empty() || n > state_->available) {
    return std::unexpected(TryAcquireError::no_permits);
  }
  state_->available -= n;
  return Permit(state_, n);
}

void Semaphore::release(std::size_t n) { state_->give_back(n); }

void Semaphore::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  // Only queued acquires fail here; permits already handed out stay valid and still return to the
  // count.
  auto waiters = std::move(state_->waiters);
  state_->waiters.clear();
  for (auto& e : waiters) e.waiter->complete(boost::system::error_code{}, false);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace nilvo::runtime
