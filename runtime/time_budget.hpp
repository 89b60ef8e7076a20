#pragma once
// A bounded share of each thread's time for one kind of work.
//
//   auto budget = runtime::TimeBudget::make(ex, {.window = 50ms, .share = 0.25});
//   auto lane = runtime::budgeted(ex, budget);   // an executor: its handlers count
//   co_spawn(runtime::make_strand_of(lane), serve_one(), detached);
//   ...
//   runtime::leave_budget(co_await this_coro::executor);   // this task's work counts no longer
//
// Every handler run through a budgeted executor is timed (the processor time the thread that
// runs it used, from its start to its return) and counted against that thread's account for the
// current window (windows of `window` on the steady clock, the same for every thread). A thread
// whose account has reached `share` of the window runs none of the budget's handlers until the
// next window: they wait in a queue (by key, see set_budget_key), taken at the next window by
// up to `threads` threads of `ex`'s context (and by any thread of the budget that has share left
// when more arrives); new work goes behind them. So the budget's work takes at most about
// `share` of each thread's time; what it cannot take is left to whatever else runs on the same
// threads and processors (on the hub: the sessions it relays for). Nothing is dropped or refused: work waits,
// and only while it has used its share. One budgeted handler may run past the share (it is only
// counted once it returns); a strand over a lane runs what it has queued in one handler.
//
// Each call of budgeted() makes a lane of its own: leave_budget on an executor of that lane (or
// a strand over it) lets every handler of the lane from then on run as its inner executor's,
// uncounted (a connection that has become a session). Copies of a lane's executor share it.
//
// Work-conserving (Options::conserving): the share only holds while work that has left the
// budget waits. A handler of a lane that has left counts from the moment it is handed over until
// it starts; while none is waiting, a thread past its share still runs the budget's work: for
// each handler that comes, one of those waiting, in turns by key (the newcomer itself when none
// waits). A burst of real clients on threads with nothing else to do is not throttled, and the
// share comes back the moment a session's handler is kept waiting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace nilvo::runtime {

class TimeBudget : public std::enable_shared_from_this<TimeBudget> {
 public:
  struct Options {
    std::chrono::microseconds window{50'000};
    double share = 0.25;  // of each thread's window; 1 or more: never waits
    std::size_t threads = 1;  // of `ex`'s context that take waiting work at a new window
    // After each of the budget's handlers, the thread lets a thread waiting for its processor
    // go first (sched_yield: one turn, no lasting priority): a session woken while admission
    // runs waits for one handler, not for the rest of the running thread's time slice.
    bool yield = false;
    // Past its share a thread still runs the budget's work while no handler of a lane that has
    // left the budget waits to start (see the top of this file).
    bool conserving = false;
  };
  struct Stats {
    std::uint64_t handlers = 0;  // run through the budget
    std::uint64_t put_off = 0;   // made to wait for a later window (each time)
    std::chrono::nanoseconds spent{0};
  };

  // `ex` is where work waits (its context's timers) and runs again.
  static std::shared_ptr<TimeBudget> make(boost::asio::any_io_executor ex, Options options);
  ~TimeBudget();
  TimeBudget(const TimeBudget&) = delete;
  TimeBudget& operator=(const TimeBudget&) = delete;

  Stats stats() const;
  const Options& options() const { return options_; }

  // Runs `work` now when the calling thread has share left in this window and nothing waits,
  // else puts it behind what waits (which this thread then takes while its share lasts).
  // `key`: the lane's (set_budget_key), whose waiting work takes its turn with other keys'.
  void run(std::uint64_t key, std::move_only_function<void()> work);

  // Handlers of lanes that have left: handed over and not yet started (the work the budget
  // gives way to when conserving).
  void handed_left();
  void started_left();  // or destroyed unrun
  std::int64_t left_waiting() const;

  struct State;

 private:
  TimeBudget(boost::asio::any_io_executor ex, Options options);
  bool has_share() const;
  bool may_run() const;  // has share, or conserving with nothing left waiting
  void timed(std::move_only_function<void()>& work);
  void drain();
  void arm();  // under the state's mutex
  void next_window();

  Options options_;
  std::uint64_t id_;
  std::shared_ptr<State> state_;
};

namespace detail {
struct BudgetLane {
  std::atomic<bool> left{false};
  std::atomic<std::uint64_t> key{0};
};

// A handler of a lane that has left, counted as waiting until it starts (or is dropped unrun).
class LeftWork {
 public:
  template <class F>
  LeftWork(std::shared_ptr<TimeBudget> budget, F&& f) : budget_(std::move(budget)), work_(std::forward<F>(f)) {}
  LeftWork(LeftWork&& o) noexcept : budget_(std::move(o.budget_)), work_(std::move(o.work_)) {}
  LeftWork& operator=(LeftWork&&) = delete;
  ~LeftWork() {
    if (budget_) budget_->started_left();
  }
  void operator()() {
    std::exchange(budget_, nullptr)->started_left();
    work_();
  }

 private:
  std::shared_ptr<TimeBudget> budget_;
  std::move_only_function<void()> work_;
};
}  // namespace detail

// An executor over `Inner` whose handlers count against a TimeBudget (see the top of this file).
// Always non-blocking: a handler is posted to the inner executor, then run or put off there.
template <class Inner>
class BudgetedExecutor {
 public:
  BudgetedExecutor(Inner inner, std::shared_ptr<TimeBudget> budget, std::shared_ptr<detail::BudgetLane> lane)
      : inner_(boost::asio::require(std::move(inner), boost::asio::execution::blocking.never)),
        budget_(std::move(budget)), lane_(std::move(lane)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  BudgetedExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
  template <class Property>
  BudgetedExecutor prefer(const Property& p) const
    requires requires(const Inner& i) { boost::asio::prefer(i, p); }
  {
    return BudgetedExecutor(boost::asio::prefer(inner_, p), budget_, lane_);
  }

  template <class F>
  void execute(F&& f) const {
    if (lane_->left.load(std::memory_order_relaxed)) {
      if (!budget_->options().conserving) {
        inner_.execute(std::forward<F>(f));
        return;
      }
      budget_->handed_left();
      inner_.execute(detail::LeftWork(budget_, std::forward<F>(f)));
      return;
    }
    inner_.execute([budget = budget_, key = lane_->key.load(std::memory_order_relaxed),
                    work = std::move_only_function<void()>(std::forward<F>(f))]() mutable {
      budget->run(key, std::move(work));
    });
  }

  void leave() const { lane_->left.store(true, std::memory_order_relaxed); }
  void set_key(std::uint64_t key) const { lane_->key.store(key, std::memory_order_relaxed); }
  const Inner& inner() const { return inner_; }

  friend bool operator==(const BudgetedExecutor& a, const BudgetedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.lane_ == b.lane_;
  }
  friend bool operator!=(const BudgetedExecutor& a, const BudgetedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<TimeBudget> budget_;
  std::shared_ptr<detail::BudgetLane> lane_;
};

// A new lane of `budget` over `inner`.
boost::asio::any_io_executor budgeted(boost::asio::any_io_executor inner, std::shared_ptr<TimeBudget> budget);

// The work of `ex`'s lane (through strands over it) counts no longer; nothing for an executor
// that is no lane of a budget.
void leave_budget(const boost::asio::any_io_executor& ex);

// Work of `ex`'s lane that waits takes turns with other keys' waiting work (each key's in its
// order; 0 until set): a key with much waiting holds back its own work, not others'. Nothing for
// an executor that is no lane.
void set_budget_key(const boost::asio::any_io_executor& ex, std::uint64_t key);

// The processor time the calling thread has used (what a budget charges its handlers).
std::chrono::nanoseconds thread_cpu_time();

}  // namespace nilvo::runtime
