#pragma once
// The one way to start a thread outside the runtime's workers and the blocking pool.
//
//   runtime::NamedThread t("nilvo-ice", [&] { run_loop(); });   // joined by t's destructor
//
// A NamedThread owns its thread: the thread is named (pthread_setname_np; the kernel keeps the
// first 15 bytes), joinable and joined when the object is destroyed or assigned over; it is
// never detached. The threads the program keeps apart from its pools (the entry thread, the
// ICE loop, the QUIC engine's I/O threads, the offer's progress line, the multi-link monitor,
// the benchmarks' workers) are all NamedThreads.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <pthread.h>

namespace nilvo::runtime {

class NamedThread {
 public:
  struct Options {
    std::size_t stack_size = 0;  // 0: the system's default
  };

  NamedThread() = default;
  // Starts `fn` on a new thread called `name`; throws std::system_error when no thread is to be
  // had. An exception escaping `fn` ends the process (as with std::thread).
  NamedThread(std::string name, std::move_only_function<void()> fn);
  NamedThread(std::string name, std::move_only_function<void()> fn, Options options);
  ~NamedThread();
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  bool joinable() const { return started_; }
  // Waits for the thread to end (not from the thread itself); false when pthread_join failed.
  bool join();
  // True on the thread this object runs.
  bool is_current() const;

 private:
  pthread_t thread_{};
  bool started_ = false;
};

// The same, for call sites that read better as a function.
NamedThread start_named_thread(std::string name, std::move_only_function<void()> fn);

}  // namespace nilvo::runtime
