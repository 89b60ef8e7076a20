#pragma once
// One-permit wake-up: notify_one() wakes the oldest waiting task, or, when none waits, leaves
// one permit that the next wait() takes at once. Several notifications while nobody waits
// collapse into that one permit.
//
//   co_await changed.wait();   // in the task that reacts
//   changed.notify_one();      // anywhere, never waits
//
// A cancelled wait() throws operation_aborted and leaves the queue.

#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace nilvo::runtime {

namespace detail {
struct NotifyState;
}

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  boost::asio::awaitable<void> wait();
  // A stored permit, taken without waiting.
  bool try_take();
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace nilvo::runtime
