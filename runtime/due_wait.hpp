#pragma once
// A wait for an instant whose end is a call, and that is usually dropped before it comes:
//
//   DueWait wait(ex, at, [] { /* on ex, once `at` came */ });
//   ...
//   wait.drop();  // or let it go out of scope
//
// The time-outs of selects, of Deadlines and of bounded channel waits are armed for every step
// of a transfer and nearly always dropped a few hundred microseconds later. With a timer each,
// every arming that became the earliest reprogrammed the context's timer, and every drop handed
// the ended wait to another thread of the context to run (a futex wake-up per step). Here the
// waits of one execution context share one timer: arming adds an entry and moves the timer only
// when it comes first, and dropping only removes the entry. The timer, when it fires, calls the
// entries that are due (each posted to the executor it was armed with) and is armed again for
// the next. On a virtual clock the wait is a Timer of that clock, as before.
//
// `fire` may run after drop() when it was already due (as a timer's handler may run after
// cancel()); callers check their own state, as with timers. One DueWait is used by one
// coroutine at a time; it may outlive its context (it then does nothing).

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace nilvo::runtime {

class Timer;

namespace detail {
struct DueQueue;
}  // namespace detail

class DueWait {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  DueWait() = default;
  DueWait(boost::asio::any_io_executor ex, time_point at, std::function<void()> fire);
  ~DueWait();
  DueWait(DueWait&& other) noexcept;
  DueWait& operator=(DueWait&& other) noexcept;
  DueWait(const DueWait&) = delete;
  DueWait& operator=(const DueWait&) = delete;

  // Removes the wait unless it came already.
  void drop();

 private:
  std::weak_ptr<detail::DueQueue> queue_;    // on the real clock
  time_point at_{};
  std::uint64_t id_ = 0;
  std::unique_ptr<Timer> virtual_;   // on a virtual clock
};

}  // namespace nilvo::runtime
