#include "runtime/background_pool.hpp"

#include "runtime/events.hpp"
#include "runtime/named_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nilvo::runtime {

namespace asio = boost::asio;

namespace {

// The io_contexts of pools that are gone (see the header).
struct Retired {
  std::mutex mu;
  std::vector<std::shared_ptr<asio::io_context>> contexts;
};
Retired& retired() {
  static Retired r;
  return r;
}

// This thread `steps` below its present priority, at most to the lowest (19).
void lower_this_thread(int steps) {
  if (steps <= 0) return;
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(19, now + steps));
}

void run_pool_thread(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      emit("runtime", EventLevel::error, fmt::format("nilvo: uncaught exception in a background task: {}", e.what()));
    } catch (...) {
      emit("runtime", EventLevel::error, "nilvo: uncaught exception in a background task");
    }
  }
}

// The first version of the kernel's sched_attr (its header clashes with glibc's sched.h).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};
static_assert(sizeof(SchedAttr) == 48);

}  // namespace

void set_this_thread_slice(std::chrono::microseconds slice) {
  if (slice.count() <= 0) return;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (nice == -1 && errno != 0) return;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;
  attr.sched_runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

struct BackgroundPool::State {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard{io->get_executor()};
  std::vector<NamedThread> threads;
};

BackgroundPool::BackgroundPool(Options options) : state_(std::make_unique<State>()) {
  const std::size_t n = std::max<std::size_t>(1, options.threads);
  state_->threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    state_->threads.emplace_back("nilvo-backgr", [io = state_->io, nice = options.nice, slice = options.slice] {
      lower_this_thread(nice);
      set_this_thread_slice(slice);
      run_pool_thread(*io);
    });
  }
}

BackgroundPool::~BackgroundPool() {
  state_->guard.reset();
  state_->io->stop();
  for (auto& t : state_->threads) {
    if (!t.is_current()) (void)t.join();
  }
  auto& r = retired();
  std::lock_guard lock(r.mu);
  r.contexts.push_back(state_->io);
}

asio::any_io_executor BackgroundPool::executor() const { return state_->io->get_executor(); }

std::size_t BackgroundPool::thread_count() const { return state_->threads.size(); }

}  // namespace nilvo::runtime
