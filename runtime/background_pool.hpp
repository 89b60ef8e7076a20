#pragma once
// Threads for work that yields to the rest of the program when processors are short.
//
//   runtime::BackgroundPool admission({.threads = 4, .nice = 10});
//   co_spawn(admission.executor(), accept_loop(), detached);
//
// A pool of threads running one io_context of its own, each thread `nice` steps below the
// priority of the thread that made the pool (setpriority on the thread; Linux keeps a nice value
// per thread). While every processor is busy, the scheduler gives these threads a small share
// (at nice 10 about a tenth of a normal thread's), so their work waits for the runtime's workers
// and the QUIC engine's I/O threads instead of taking their time; on idle processors they run as
// fast as any. The hub runs the admission of new connections here, away from the sessions it
// relays for.
//
// Threads these threads start inherit their nice value (a thread cannot raise its priority back
// without privileges): work that blocks (run_blocking) started from here may start blocking-pool
// threads at the lower priority, which serve whatever comes until they leave idle.
//
// The pool runs on the real clock. Destroying it stops and joins its threads (not from one of
// them); its io_context is kept for the rest of the process, as handlers of tasks that outlived
// the pool (a completion posted from another executor) may still reach it.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace nilvo::runtime {

// The calling thread's time slice (Options::slice below); its policy and nice value stay.
// Nothing for a slice of 0 or on a kernel that refuses it.
void set_this_thread_slice(std::chrono::microseconds slice);

class BackgroundPool {
 public:
  struct Options {
    std::size_t threads = 1;  // at least 1
    int nice = 10;            // steps below the creating thread's priority (0: the same)
    // The time a thread of the pool runs before a waiting thread may take the processor from
    // it (0: the system's, a few milliseconds). A lower nice value gives a smaller share over
    // time, but a normal thread that wakes still waits for the running slice; a short one keeps
    // that wait short. Kernels that take a slice for normal threads (6.12 on) honour it; older
    // ones ignore it.
    std::chrono::microseconds slice{0};
  };

  explicit BackgroundPool(Options options);
  ~BackgroundPool();
  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

  boost::asio::any_io_executor executor() const;
  std::size_t thread_count() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nilvo::runtime
