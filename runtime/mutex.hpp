#pragma once
// First-come-first-served async mutex: lock() calls are granted strictly in the order they
// were made; an unlock hands the lock straight to the oldest waiter.
//
//   auto guard = co_await mutex.lock();   // released when `guard` goes away
//
// A lock() whose coroutine is cancelled (Task::abort, select, ...) throws operation_aborted
// there and leaves the queue without disturbing the other waiters.

#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace nilvo::runtime {

namespace detail {
struct MutexState;
}

class Mutex {
 public:
  // Holds the lock; movable; unlocks on destruction or unlock().
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    std::shared_ptr<detail::MutexState> state_;
  };

  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody is waiting for it.
  std::optional<Guard> try_lock();
  bool is_locked() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace nilvo::runtime
