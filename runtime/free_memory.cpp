#include "runtime/free_memory.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nilvo::runtime {

namespace {
std::atomic<bool> waiting{false};
}  // namespace

void return_free_memory_later(boost::asio::any_io_executor ex, std::chrono::milliseconds after) {
#if defined(__GLIBC__)
  if (waiting.exchange(true, std::memory_order_acq_rel)) return;
  spawn_detached(std::move(ex), [](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
    auto pausing = sleep_for(wait);
    co_await std::move(pausing);
    waiting.store(false, std::memory_order_release);
    auto trimming = run_blocking([] { return ::malloc_trim(0); });
    co_await std::move(trimming);
  }(after));
#else
  (void)ex;
  (void)after;
#endif
}

}  // namespace nilvo::runtime
