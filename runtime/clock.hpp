#pragma once
// The clock: monotonic time, wall time, and (through runtime/timer.hpp) every timer and sleep.
//
// Library code reads the time only here:
//   runtime::now()       monotonic time (a std::chrono::steady_clock::time_point)
//   runtime::wall_now()  wall time (a std::chrono::system_clock::time_point)
//   runtime::unix_now()  whole seconds since the Unix epoch (0 before it)
// and arms its timers with runtime::Timer, sleep_for and within (runtime/timer.hpp).
//
// Which clock: every execution context (the io_context of a Runtime, or any other) has one, the
// real clock unless its Runtime was built on another (Runtime::Options::clock); a Timer takes
// the clock of its executor's context. now() and its siblings read the calling thread's clock:
// the clock of the runtime the thread works for (its worker threads, and the blocking jobs
// they start), or one a ClockScope put in place, else the process-wide runtime's
// (Runtime::make_global), else the real clock. All the transfers of one runtime share its
// clock.
//
// VirtualClock: time that moves only when told to. Under a Runtime built on it, it moves by
// itself when every task of that runtime waits (nothing left to run, no blocking job out): it
// jumps to the earliest pending timer and fires it, so a 300 s wait costs no more than the work
// around it. Tests drive synchronous code with advance() and a ClockScope.

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace boost::asio {
class execution_context;
}

namespace nilvo::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class VirtualClock;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual WallTime wall_now() const = 0;
  // This clock as a virtual one; null for the real clock.
  virtual VirtualClock* as_virtual() { return nullptr; }
};

// The machine's clocks (std::chrono::steady_clock and system_clock).
Clock& real_clock();

namespace detail {
template <class... Args>
class Waiter;
}  // namespace detail

class VirtualClock final : public Clock {
 public:
  // Starts at the real clock's present time, monotonic and wall.
  VirtualClock();
  VirtualClock(SteadyTime start, WallTime wall_start);
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
  ~VirtualClock() override;

  SteadyTime now() const override;
  WallTime wall_now() const override;  // wall_start + (now() - start)
  VirtualClock* as_virtual() override { return this; }

  // Moves time forward by `d` (never back) and fires, in deadline order, every timer due then.
  void advance(std::chrono::steady_clock::duration d);
  void advance_to(SteadyTime t);
  // Moves to the earliest pending deadline and fires what is due then; false when no timer
  // waits (a timer armed for time_point::max() never fires by itself).
  bool advance_to_next();
  std::size_t pending_timers() const;

  // Real time a runtime on this clock stays idle before time moves by itself (0 by default).
  // For tests whose tasks wait on sockets that outside parties answer.
  void set_settle(std::chrono::microseconds settle);
  std::chrono::microseconds settle() const;

  // --- for Timer ----------------------------------------------------------------------------
  using Waiter = detail::Waiter<boost::system::error_code>;
  using WaitKey = std::pair<SteadyTime, std::uint64_t>;
  // Queues `waiter` for `at`; nullopt when `at` is due already (the caller completes it).
  std::optional<WaitKey> add_wait(SteadyTime at, std::shared_ptr<Waiter> waiter);
  // Takes the wait out of the queue and completes it as cancelled; false when it had gone.
  bool cancel_wait(const WaitKey& key);

 private:
  std::vector<std::shared_ptr<Waiter>> take_due_locked();

  mutable std::mutex mutex_;
  SteadyTime start_;
  WallTime wall_start_;
  SteadyTime now_;
  std::uint64_t next_seq_ = 0;
  std::map<WaitKey, std::shared_ptr<Waiter>> waits_;
  std::chrono::microseconds settle_{0};
};

// The clock of an execution context (the real clock unless use_clock set another).
Clock& clock_of(boost::asio::execution_context& ctx);
// Sets the clock of `ctx`, before any timer of it is armed; `clock` must outlive `ctx`.
// A Runtime does this for its own context.
void use_clock(boost::asio::execution_context& ctx, Clock& clock);

// The calling thread's clock (see the top of this file).
Clock& clock();

inline SteadyTime now() { return clock().now(); }
inline WallTime wall_now() { return clock().wall_now(); }
// Whole seconds since the Unix epoch by wall_now(); 0 before it.
std::uint64_t unix_now();

// Makes `clock` the calling thread's clock while it lives (restores the one before).
class ClockScope {
 public:
  explicit ClockScope(Clock& clock);
  ~ClockScope();
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;

 private:
  Clock* previous_;
};

namespace detail {
// Installed by Runtime::make_global and cleared with it: the fallback of clock().
void set_process_clock(Clock* clock);
// True while any VirtualClock exists. Without one every context runs on the real clock, and
// timers and blocking jobs skip the look-up of their context's clock.
bool virtual_clocks_exist();
}  // namespace detail

}  // namespace nilvo::runtime
