#pragma once
// The async runtime: one io_context run by N worker threads.
//
// N is the number of processors unless NILVO_WORKER_THREADS says otherwise (a positive decimal,
// surrounding blanks and a leading '+' allowed). A value that is set but not such a number (or 0)
// is a fatal start-up error: a runtime made without a worker count throws std::invalid_argument
// (worker_threads_setting_error, runtime/settings.hpp), and the program stops. A program may cap
// the default (Options::default_cap); NILVO_WORKER_THREADS still wins over it.
//
// Workers and wake-ups: every handler posted while a worker sleeps wakes one (a futex wake and
// a task switch, microseconds each), and a task's strand hands its handlers to whichever worker
// is free, so the more workers a program has, the more of its posts cross threads. A program
// that moves one transfer at a time gains nothing from more than a few workers (its CPU-heavy
// work, hashing and the writes, runs on the blocking pool, and QUIC's packet I/O on threads of
// its own) and pays for each one in wake-ups per file and per read: the command line and the
// desktop client, which run one session at a time, cap their default. The waits that the QUIC
// engine's I/O thread completes need no worker at all while its traffic is light: the thread runs
// the woken task itself (runtime/inline_completions.hpp).
//
// The process-wide runtime: a program builds one Runtime in main() and calls make_global() on
// it; code without an executor at hand reaches it through Runtime::global(). This is the only
// global runtime accessor. Tests build their own Runtime and pass executors around.
//
// The clock: a runtime reads the time and runs its timers on the clock it was built on, the
// real one by default (runtime/clock.hpp). Its worker threads, and the blocking jobs they
// start, read runtime::now() from it. A runtime built on a VirtualClock runs one worker thread;
// whenever that worker finds nothing to run and no blocking job it started is out, every task
// waits, and the clock moves to the earliest pending timer.

#include "runtime/clock.hpp"
#include "runtime/executor.hpp"
#include "runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace nilvo::runtime {

// The value of NILVO_WORKER_THREADS as a thread count; nullopt when malformed or 0.
std::optional<std::size_t> parse_worker_threads(std::string_view text);
// worker_threads_setting() (NILVO_WORKER_THREADS, runtime/settings.hpp) when valid, else the
// number of processors (at least 1), at most `cap` when that is not 0.
std::size_t default_worker_threads(std::size_t cap = 0);
// The default cap of a program that moves one transfer at a time (the command line, the desktop
// client). Measured on a folder of 2,000 small files: two workers halve the wall time and a third
// of the CPU against fifteen, and a single large file moves as fast; a speed test over eight TLS
// streams on four processors moves as much with two workers as with four, for a quarter less
// processor time.
inline constexpr std::size_t kOneTransferWorkerCap = 2;

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;  // 0: default_worker_threads(default_cap)
    std::size_t default_cap = 0;     // 0: no cap on the default
  };

  Runtime();
  explicit Runtime(Options options);
  // On `clock` (null: the real one); on a virtual clock with one worker thread, whatever
  // `options` says.
  Runtime(Options options, std::shared_ptr<Clock> clock);
  // Stops, joins the workers, then destroys the io_context: tasks still pending are destroyed
  // without running further (their handles report them aborted).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the worker threads (once; a stopped runtime cannot be started again). Work spawned
  // before start() waits for it; block_on() starts the runtime itself.
  void start();
  // Makes the workers leave as soon as possible; pending work stays pending. Any thread.
  void stop();
  // Waits for the workers to leave. Not from a worker thread.
  void join();
  bool stopped() const;

  std::size_t worker_count() const { return worker_count_; }
  boost::asio::io_context& context() { return io_; }
  Clock& clock() const { return *clock_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  Task<T> spawn(boost::asio::awaitable<T> work) {
    return runtime::spawn(executor(), std::move(work));
  }
  void spawn_detached(boost::asio::awaitable<void> work) {
    runtime::spawn_detached(executor(), std::move(work));
  }

  // Runs `work` on the runtime (starting it if needed) and waits for its result. For main()
  // and tests, never from a worker thread. An exception escaping `work` is rethrown here; a
  // runtime stopped before `work` ends throws system_error(shut_down).
  template <class T>
  T block_on(boost::asio::awaitable<T> work);

  // Installs this runtime as the process-wide one (throws std::logic_error when another one
  // is installed). Cleared by the destructor.
  void make_global();
  // The process-wide runtime; std::logic_error when none is installed.
  static Runtime& global();
  static Runtime* global_if_any();

 private:
  template <class T>
  struct BlockState {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  };
  void worker_loop();
  void run_virtual(VirtualClock& clock);
  void check_not_worker() const;

  std::shared_ptr<Clock> clock_;  // before io_: it outlives every timer of the context
  mutable boost::asio::io_context io_;
  std::size_t worker_count_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  bool stopped_ = false;
};

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> work) {
  check_not_worker();
  start();
  auto state = std::make_shared<BlockState<T>>();
  auto finish = [this, state](std::exception_ptr e, auto&&... v) {
    std::lock_guard lock(mutex_);
    state->error = std::move(e);
    if constexpr (sizeof...(v) > 0) {
      if (!state->error) state->value.emplace(std::move(v)...);
    }
    state->done = true;
    cv_.notify_all();
  };
  // On a strand of its own, like every task: the completions of a raced wait (a || b) inside
  // `work` must not run on two workers at once.
  auto strand = make_strand_of(io_.get_executor());
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(strand, std::move(work), [finish](std::exception_ptr e) { finish(e); });
  } else {
    boost::asio::co_spawn(strand, std::move(work),
                          [finish](std::exception_ptr e, T v) { finish(e, std::move(v)); });
  }
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return state->done || stopped_; });
  if (!state->done) {
    throw boost::system::system_error(boost::asio::error::shut_down, "runtime stopped");
  }
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace nilvo::runtime
