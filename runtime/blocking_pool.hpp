#pragma once
// Elastic pool of threads for blocking work (file I/O, hashing, compression, keychain, libpq,
// libcurl, ...), so that the runtime's worker threads never block.
//
//   auto bytes = co_await nilvo::runtime::run_blocking([&] { return read_whole_file(path); });
//
// The pool starts a thread whenever a job finds no idle thread (up to `max_threads`, 512 by
// default); a thread that stays idle for `idle_timeout` (10 s by default) leaves. Jobs beyond
// the limit wait in FIFO order. A thread that leaves owes no join: none is left for the process's
// end to find. The awaiting coroutine resumes on its own executor.
//
// run_blocking cannot interrupt `fn` once it runs: cancelling the awaiting coroutine has no
// effect until `fn` returns. An exception thrown by `fn` is rethrown in the awaiting coroutine.
//
// run_short(short_job, fn) is run_blocking(fn) for work that may be short: when the caller
// knows the work cannot wait (no device behind it, nothing it touches held by another thread for
// long: a small file's open, write, hash and move on a memory-backed file system, a few tens of
// microseconds), it passes short_job = true and fn runs inline on the calling thread, without
// the two hand-offs between threads (to a pool thread and back) that run_blocking costs. On a
// busy machine each of those hand-offs waits for a processor. Anything that may wait on a disk,
// the network or a lock held across such a wait stays on the pool: the runtime's threads still
// never block.
//
// Teardown: an io_context waits, when it is destroyed, for the blocking jobs started from it
// to finish, so a job never completes into a destroyed context. A job must therefore not wait
// for work of the context that is being destroyed.

#include "runtime/clock.hpp"
#include "runtime/parallel_for.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nilvo::runtime {

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  };
  using Job = std::move_only_function<void()>;

  BlockingPool();
  explicit BlockingPool(Options options);
  // Runs every job already queued, then joins all threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; false when the pool is shutting down, in which case `job` is left untouched
  // with the caller. A job must not throw.
  bool submit(Job&& job);

  std::size_t thread_count() const;  // threads alive now
  std::size_t idle_count() const;    // threads waiting for work
  std::size_t queued_count() const;  // jobs not yet picked up

  // The process-wide pool used by run_blocking(fn). Never destroyed.
  static BlockingPool& global();

 private:
  void worker_loop();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;   // live threads
  std::vector<std::thread> finished_;  // threads that left for the stop, joined by the destructor
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

namespace detail {

// Counts the blocking jobs started from one execution context; the context's destruction waits
// for them (see the note at the top of this file).
class BlockingJobTracker : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingJobTracker;
  static inline boost::asio::execution_context::id id;

  explicit BlockingJobTracker(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  void begin() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--outstanding_ == 0) cv_.notify_all();
  }
  // Jobs started and not yet done; a job's completion is posted before it counts as done.
  std::size_t outstanding() {
    std::lock_guard lock(mutex_);
    return outstanding_;
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return outstanding_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t outstanding_ = 0;
};

template <class Handler, class Fn>
void start_blocking(BlockingPool& pool, Handler handler, Fn fn) {
  namespace asio = boost::asio;
  auto ex = asio::prefer(asio::get_associated_executor(handler),
                         asio::execution::outstanding_work.tracked);
  auto& ctx = asio::query(ex, asio::execution::context);
  auto& tracker = asio::use_service<BlockingJobTracker>(ctx);
  // The job reads the time on the clock of the context it came from.
  Clock* clock = detail::virtual_clocks_exist() ? &clock_of(ctx) : &real_clock();

  struct State {
    Handler handler;
    Fn fn;
    decltype(ex) work;
    bool rejected = false;
  };
  auto state = std::make_unique<State>(State{std::move(handler), std::move(fn), ex});
  auto* state_raw = state.get();

  tracker.begin();
  BlockingPool::Job job = [state = std::move(state), t = &tracker, clock]() mutable {
    ClockScope scope(*clock);
    std::exception_ptr error;
    if (state->rejected) {
      error = std::make_exception_ptr(
          boost::system::system_error(asio::error::shut_down, "blocking pool is shut down"));
    } else {
      try {
        state->fn();
      } catch (...) {
        error = std::current_exception();
      }
    }
    asio::post(state->work, asio::append(std::move(state->handler), error));
    state.reset();  // drop the work guard while the context is known to be alive
    t->end();
  };
  if (!pool.submit(std::move(job))) {
    state_raw->rejected = true;  // the job was left with us: complete it with the error now
    job();
  }
}

}  // namespace detail

// Runs `fn` on `pool` and resumes the caller on its executor with fn's result.
template <class F>
  requires std::invocable<F&>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  // The initiations are named: GCC 12 destroys temporaries inside a co_await operand twice.
  if constexpr (std::is_void_v<R>) {
    auto initiation = [&pool](auto handler, F f) {
      detail::start_blocking(pool, std::move(handler), std::move(f));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        initiation, asio::use_awaitable, std::move(fn));
  } else {
    std::optional<R> result;
    auto initiation = [&pool, &result](auto handler, F f) {
      detail::start_blocking(pool, std::move(handler),
                             [&result, f = std::move(f)]() mutable { result.emplace(f()); });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        initiation, asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

// Runs `fn` on the process-wide pool (BlockingPool::global()).
template <class F>
  requires std::invocable<F&>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_blocking(BlockingPool::global(), std::move(fn));
}

// Runs `fn` inline when `short_job` (see the note at the top of this file), else on the
// process-wide pool; either way the caller gets fn's result or its exception.
template <class F>
  requires std::invocable<F&>
boost::asio::awaitable<std::invoke_result_t<F&>> run_short(bool short_job, F fn) {
  if (short_job) co_return fn();
  co_return co_await run_blocking(BlockingPool::global(), std::move(fn));
}

}  // namespace nilvo::runtime
