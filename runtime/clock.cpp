/*
 * Supplies the time, either from the machine's clocks or from a clock moved by hand, and picks the
 * one a caller gets. An execution context carries its clock in an Asio service; a thread looks at
 * its thread-local pointer, then the process-wide one, then falls back to the real clock.
 * VirtualClock keeps waits in a map ordered by deadline, and moving time takes the due ones out
 * under the mutex and completes them after releasing it. Whoever removes a wait completes it, so
 * expiry and cancellation never both do.
 */
#include "runtime/clock.hpp"

#include "runtime/waiter.hpp"

#include <boost/asio/execution_context.hpp>

#include <atomic>

namespace nilvo::runtime {

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

// The clock of one execution context.
class ClockService final : public boost::asio::execution_context::service {
 public:
  using key_type = ClockService;
  static inline boost::asio::execution_context::id id;

  explicit ClockService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  std::atomic<Clock*> clock{&real_clock()};

 private:
  void shutdown() override {}
};

thread_local Clock* tls_clock = nullptr;
std::atomic<Clock*> g_process_clock{nullptr};
std::atomic<std::size_t> g_virtual_clocks{0};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

// --- VirtualClock ------------------------------------------------------------------------------

VirtualClock::VirtualClock()
    : VirtualClock(std::chrono::steady_clock::now(), std::chrono::system_clock::now()) {}

VirtualClock::VirtualClock(SteadyTime start, WallTime wall_start)
    : start_(start), wall_start_(wall_start), now_(start) {
  g_virtual_clocks.fetch_add(1, std::memory_order_relaxed);
}

VirtualClock::~VirtualClock() { g_virtual_clocks.fetch_sub(1, std::memory_order_relaxed); }

SteadyTime VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime VirtualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  // Derived from the steady time, so both move together: 300 s after start_ this is wall_start_
  // plus 300 s. The cast truncates where the system clock's ticks are coarser.
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

// Caller holds mutex_. Keys sort by deadline, then by sequence number: with now_ at 10, keys
// (5,2), (10,0) and (10,1) leave in that order and (12,3) stays.
std::vector<std::shared_ptr<VirtualClock::Waiter>> VirtualClock::take_due_locked() {
  std::vector<std::shared_ptr<Waiter>> due;
  while (!waits_.empty() && waits_.begin()->first.first <= now_) {
    due.push_back(std::move(waits_.begin()->second));
    waits_.erase(waits_.begin());
  }
  return due;
}

void VirtualClock::advance_to(SteadyTime t) {
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard lock(mutex_);
    if (t > now_) now_ = t;
    due = take_due_locked();
  }
  // In deadline order: a runtime on this clock runs one worker, which takes them in turn.
  for (auto& w : due) w->complete(boost::system::error_code{});
}

void VirtualClock::advance(std::chrono::steady_clock::duration d) {
  SteadyTime to;
  {
    std::lock_guard lock(mutex_);
    // Compares with the room left because now_ + d could overflow: with 5 ticks left, a d of 6
    // gives max(). A negative d gives an earlier time, which advance_to() ignores.
    to = d > SteadyTime::max() - now_ ? SteadyTime::max() : now_ + d;
  }
  advance_to(to);
}

bool VirtualClock::advance_to_next() {
  SteadyTime next;
  {
    std::lock_guard lock(mutex_);
    // Keys at max() sort last, so one in front means no other deadline is left to jump to.
    if (waits_.empty() || waits_.begin()->first.first == SteadyTime::max()) return false;
    next = waits_.begin()->first.first;
  }
  advance_to(next);
  return true;
}

std::size_t VirtualClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  return waits_.size();
}

void VirtualClock::set_settle(std::chrono::microseconds settle) {
  std::lock_guard lock(mutex_);
  settle_ = settle;
}

std::chrono::microseconds VirtualClock::settle() const {
  std::lock_guard lock(mutex_);
  return settle_;
}

std::optional<VirtualClock::WaitKey> VirtualClock::add_wait(SteadyTime at, std::shared_ptr<Waiter> waiter) {
  std::lock_guard lock(mutex_);
  // Tested under the lock that moves now_, so a wait cannot be queued behind an advance that has
  // already collected the due ones.
  if (at <= now_) return std::nullopt;
  WaitKey key{at, next_seq_++};
  waits_.emplace(key, std::move(waiter));
  return key;
}

bool VirtualClock::cancel_wait(const WaitKey& key) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = waits_.find(key);
    if (it == waits_.end()) return false;
    waiter = std::move(it->second);
    waits_.erase(it);
  }
  return waiter->complete(detail::aborted());
}

// --- which clock -------------------------------------------------------------------------------

Clock& clock_of(boost::asio::execution_context& ctx) {
  return *boost::asio::use_service<ClockService>(ctx).clock.load(std::memory_order_acquire);
}

void use_clock(boost::asio::execution_context& ctx, Clock& clock) {
  boost::asio::use_service<ClockService>(ctx).clock.store(&clock, std::memory_order_release);
}

Clock& clock() {
  if (tls_clock) return *tls_clock;
  if (Clock* c = g_process_clock.load(std::memory_order_acquire)) return *c;
  return real_clock();
}

std::uint64_t unix_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
  // A negative count would wrap in the unsigned result: -1 would become 2^64 - 1.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Scopes nest by keeping the pointer they replaced, so they must end in reverse order, on the
// thread that made them.
ClockScope::ClockScope(Clock& clock) : previous_(tls_clock) { tls_clock = &clock; }

ClockScope::~ClockScope() { tls_clock = previous_; }

namespace detail {

void set_process_clock(Clock* clock) { g_process_clock.store(clock, std::memory_order_release); }

bool virtual_clocks_exist() { return g_virtual_clocks.load(std::memory_order_relaxed) != 0; }

}  // namespace detail

}  // namespace nilvo::runtime
