/*
 * Runs an io_context on a set of worker threads, on either the real clock or a virtual one. The
 * constructor fixes the clock and the worker count, start() launches the workers, and stop()
 * followed by join() ends them, which the destructor does as well. With a virtual clock the single
 * worker polls instead of blocking, and moves time forward when nothing is left to run. One mutex
 * guards the started and stopped flags and the thread list; the process-wide runtime is an atomic
 * pointer.
 */
#include "runtime/runtime.hpp"

#include "runtime/inline_completions.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/events.hpp"
#include "runtime/settings.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace nilvo::runtime {

namespace {

std::atomic<Runtime*> g_runtime{nullptr};

// A runtime on a virtual clock waits this long for outside events (socket data, blocking-job
// completions, a test's advance()) before it looks again whether every task waits.
constexpr std::chrono::milliseconds kVirtualIdleWait{2};

// A virtual clock comes first, then an explicit count, then the default. A malformed setting
// throws only when the default would be used.
std::size_t worker_count_for(const Runtime::Options& options, Clock& clock) {
  if (clock.as_virtual()) return 1;
  if (options.worker_threads) return options.worker_threads;
  if (auto bad = worker_threads_setting_error()) throw std::invalid_argument(*bad);
  return default_worker_threads(options.default_cap);
}

// The clock that a test shares with the runtime, or the real one (never freed).
std::shared_ptr<Clock> clock_or_real(std::shared_ptr<Clock> clock) {
  if (clock) return clock;
  // Shares ownership with an empty pointer, so the result points at the real clock but has no
  // deleter to run.
  return std::shared_ptr<Clock>(std::shared_ptr<Clock>{}, &real_clock());
}

}  // namespace

// " +4 " gives 4. "++4", "+ 4", "4x", "0" and a number too large for size_t give nullopt.
std::optional<std::size_t> parse_worker_threads(std::string_view text) {
  // ASCII white space around the number is allowed (the runtime sits below core and its text
  // helpers, so the trim is spelt out here).
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  text = first == std::string_view::npos ? std::string_view{} : text.substr(first, text.find_last_not_of(space) - first + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::size_t default_worker_threads(std::size_t cap) {
  if (auto n = worker_threads_setting()) return *n;
  const std::size_t n = processor_count();
  // With 8 processors, a cap of 2 gives 2 and a cap of 0 gives 8.
  return cap == 0 ? n : std::min(n, cap);
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : Runtime(options, nullptr) {}

// The io_context and the count read *clock_, so clock_ must stay declared before them; the
// parameter has been moved from by then.
Runtime::Runtime(Options options, std::shared_ptr<Clock> clock)
    : clock_(clock_or_real(std::move(clock))),
      io_(static_cast<int>(worker_count_for(options, *clock_))),
      worker_count_(worker_count_for(options, *clock_)) {
  use_clock(io_, *clock_);
}

Runtime::~Runtime() {
  stop();
  join();
  InlineCompletions::forget(io_);
  Runtime* self = this;
  // Only the runtime installed as the global one clears the pointer and the process clock;
  // destroying another leaves both in place.
  if (g_runtime.compare_exchange_strong(self, nullptr)) detail::set_process_clock(nullptr);
}

void Runtime::start() {
  std::lock_guard lock(mutex_);
  if (started_ || stopped_) return;
  started_ = true;
  // Keeps run() from returning while the context has no work.
  work_.emplace(io_.get_executor());
  threads_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) threads_.emplace_back([this] { worker_loop(); });
}

void Runtime::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  work_.reset();
  io_.stop();
  // Wakes callers in block_on(), whose wait also ends on stopped_.
  cv_.notify_all();
}

void Runtime::join() {
  check_not_worker();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Taking the list out lets a second join(), such as the destructor's, find nothing to do. The
    // threads are joined without the lock because a task completing for block_on() needs it.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

bool Runtime::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// An exception from a handler leaves run() without stopping the context, so the loop reports it
// and goes back in. A normal return ends the worker.
void Runtime::worker_loop() {
  ClockScope on_our_clock(*clock_);
  VirtualClock* virtual_clock = clock_->as_virtual();
  for (;;) {
    try {
      if (virtual_clock) {
        run_virtual(*virtual_clock);
      } else {
        io_.run();
      }
      return;
    } catch (const std::exception& e) {
      emit("runtime", EventLevel::error, fmt::format("nilvo: uncaught exception in a detached task: {}", e.what()));
    } catch (...) {
      emit("runtime", EventLevel::error, "nilvo: uncaught exception in a detached task");
    }
  }
}

void Runtime::run_virtual(VirtualClock& clock) {
  auto& jobs = boost::asio::use_service<detail::BlockingJobTracker>(io_);
  while (!io_.stopped()) {
    // Ready handlers run first, and time stands still as long as there are any.
    if (io_.poll() > 0) continue;
    // Nothing to run. A blocking job posts its completion before it counts as done: the poll
    // after reading the count finds that completion.
    const bool all_wait = jobs.outstanding() == 0 && io_.poll() == 0 && !io_.stopped();
    if (all_wait) {
      // Gives outside events a last chance, in real time, to arrive before the clock moves; a
      // handler that runs here sends the loop back to polling.
      const auto settle = clock.settle();
      if (settle.count() > 0 && io_.run_one_for(settle) > 0) continue;
      if (clock.advance_to_next()) continue;
    }
    // Reached when a job is still out or the clock had no timer to advance to; the bounded wait
    // keeps the loop from spinning.
    io_.run_one_for(kVirtualIdleWait);
  }
}

void Runtime::check_not_worker() const {
  if (io_.get_executor().running_in_this_thread()) {
    throw std::logic_error("nilvo runtime: blocking call from a runtime worker thread");
  }
}

void Runtime::make_global() {
  Runtime* expected = nullptr;
  // A failed exchange puts the installed runtime in `expected`, so calling this again on the same
  // runtime is allowed.
  if (!g_runtime.compare_exchange_strong(expected, this) && expected != this) {
    throw std::logic_error("nilvo runtime: another runtime is already the global one");
  }
  detail::set_process_clock(clock_.get());
}

Runtime& Runtime::global() {
  Runtime* rt = g_runtime.load();
  if (!rt) throw std::logic_error("nilvo runtime: no global runtime installed");
  return *rt;
}

Runtime* Runtime::global_if_any() { return g_runtime.load(); }

}  // namespace nilvo::runtime
