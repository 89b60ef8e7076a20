/*
 * Trims the heap on a background thread; without glibc both functions do nothing. A request stores
 * one deadline under the mutex and wakes the thread, which sleeps until then, clears the deadline
 * and trims with the mutex released, so a request does not wait for a running trim.
 */
#include "runtime/free_memory.hpp"

#include "runtime/named_thread.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nilvo::runtime {

#if defined(__GLIBC__)
namespace {

// One thread that waits for the next request and trims the heap when its time comes.
class Trimmer {
 public:
  Trimmer() : thread_("nilvo-trim", [this] { run(); }) {}
  ~Trimmer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
  }

  void request(std::chrono::milliseconds after) {
    {
      std::lock_guard lock(mutex_);
      // The earlier deadline stands: with a delay of 1 s, requests at 0 s and 0.6 s give one trim,
      // at 1 s.
      if (due_) return;
      due_ = std::chrono::steady_clock::now() + after;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || due_; });
      if (stopping_) return;
      if (wake_.wait_until(lock, *due_, [&] { return stopping_; })) return;
      // Cleared before the trim, so a request made during it sets a new deadline instead of being
      // folded into this one.
      due_.reset();
      lock.unlock();
      (void)::malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool stopping_ = false;
  NamedThread thread_;  // last: joined first, while the rest is still there
};

}  // namespace
#endif

void return_free_memory_later(std::chrono::milliseconds after) {
#if defined(__GLIBC__)
  static Trimmer trimmer;
  trimmer.request(after);
#else
  (void)after;
#endif
}

void map_large_blocks(std::size_t from_bytes) {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(from_bytes));
#else
  (void)from_bytes;
#endif
}

}  // namespace nilvo::runtime
