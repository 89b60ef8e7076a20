#include "transport/quic/io_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "runtime/events.hpp"
#include "runtime/inline_completions.hpp"
#include "runtime/named_thread.hpp"
#include "transport/quic/idle_spin.hpp"

namespace nilvo::transport::quic {

namespace asio = boost::asio;

namespace {

std::atomic<Engine*> g_engine{nullptr};

// The io_context the calling engine I/O thread runs; null on every other thread.
thread_local const asio::execution_context* tls_engine_context = nullptr;

// In a child made by fork() the parent's threads do not exist and their state may have been
// caught mid-update: the engine is abandoned, and the child installs one of its own.
void forget_parent_engine() { g_engine.store(nullptr, std::memory_order_release); }

// The io_contexts of engines that have gone (see ~Engine), reachable for the rest of the process.
struct Retired {
  std::mutex mu;
  std::vector<std::shared_ptr<asio::io_context>> contexts;
};
Retired& retired() {
  static auto* r = new Retired;
  return *r;
}

// Runs the thread's handlers until the context stops. Going idle, the thread polls for up to
// IdleSpin::kLimit while IdleSpin says so and its traffic is light (the same judgement by which
// it runs the tasks it wakes), and otherwise sleeps in the reactor. Under bulk traffic a thread
// that sleeps finds many packets at each wake-up and moves them in batches; one that polled would
// take them one or two at a time.
void run_handlers(asio::io_context& io, const runtime::InlineCompletions& inline_completions, IdleSpin& spin,
                  const ThreadRunDelay& run_delay) {
  using clock = IdleSpin::clock;
  while (!io.stopped()) {
    if (io.poll() > 0) continue;
    const auto idle_since = clock::now();
    bool served = false;
    if (spin.should_spin() && inline_completions.accepting()) {
      while (!served && clock::now() - idle_since < IdleSpin::kLimit) {
        if (io.stopped()) return;
        served = io.poll() > 0;
      }
      spin.poll_ended(served);
    }
    if (!served && io.run_one() == 0) return;
    const auto now = clock::now();
    if (spin.wait_ended(now - idle_since, now)) spin.window_ended(run_delay.read(), clock::now());
  }
}

void run_thread(asio::io_context& io) {
  tls_engine_context = &io;
  // The waits this thread completes for tasks on the runtime run here, not on a woken worker.
  runtime::InlineCompletions inline_completions(io.get_executor());
  const ThreadRunDelay run_delay;
  IdleSpin spin(run_delay.read(), IdleSpin::clock::now());
  for (;;) {
    try {
      run_handlers(io, inline_completions, spin, run_delay);
      return;
    } catch (const std::exception& e) {
      runtime::emit("quic", runtime::EventLevel::error,
                    fmt::format("nilvo: uncaught exception in the QUIC engine: {}", e.what()));
    } catch (...) {
      runtime::emit("quic", runtime::EventLevel::error, "nilvo: uncaught exception in the QUIC engine");
    }
  }
}

}  // namespace

struct Engine::IoThread {
  // One thread runs it: the reactor runs inline, nothing is handed over.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  asio::executor_work_guard<asio::io_context::executor_type> guard{io->get_executor()};
  runtime::NamedThread thread;
};

std::size_t engine_io_thread_count() {
  // Half the processors, 1 to 8. One endpoint never uses more than one thread and threads start
  // only as endpoints need them, so a transfer over one or two addresses keeps using one or two;
  // a server spread over several sockets and a speed test over many local addresses get a
  // thread per socket up to this bound (with a quarter, 8 such endpoints shared 3 threads on a
  // 15-core machine and the speed test's QUIC plane stopped below 1 GB/s). The runtime's pool
  // keeps the other half for everything around the packets (disk, hashing, streams).
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cpus / 2, 1, 8);
}

Engine::Engine(std::size_t threads)
    : limit_(threads == 0 ? engine_io_thread_count() : threads), owner_pid_(::getpid()) {
  static std::once_flag atfork;
  std::call_once(atfork, [] { ::pthread_atfork(nullptr, nullptr, forget_parent_engine); });
}

Engine::~Engine() {
  Engine* self = this;
  g_engine.compare_exchange_strong(self, nullptr);
  if (::getpid() != owner_pid_) return;  // a forked child's copy: its threads are not here
  std::vector<std::shared_ptr<IoThread>> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t->io->stop();
  auto& r = retired();
  for (auto& t : threads) {
    if (!t->thread.is_current()) (void)t->thread.join();
    std::lock_guard lock(r.mu);
    r.contexts.push_back(t->io);
  }
}

asio::any_io_executor Engine::next_executor() {
  std::lock_guard lock(mu_);
  const std::size_t i = next_++ % limit_;
  while (threads_.size() <= i) {
    auto t = std::make_shared<IoThread>();
    t->thread = runtime::NamedThread("nilvo-quic-io", [io = t->io] { run_thread(*io); });
    threads_.push_back(std::move(t));
  }
  return threads_[i]->io->get_executor();
}

void Engine::install() {
  Engine* expected = nullptr;
  if (!g_engine.compare_exchange_strong(expected, this) && expected != this) {
    throw std::logic_error("nilvo QUIC engine: another engine is already installed");
  }
}

Engine* Engine::installed() { return g_engine.load(std::memory_order_acquire); }

bool on_engine_thread_of(const asio::any_io_executor& ex) {
  return tls_engine_context != nullptr && ex && &asio::query(ex, asio::execution::context) == tls_engine_context;
}

std::optional<asio::any_io_executor> engine_io_executor() {
  Engine* e = Engine::installed();
  if (e == nullptr) return std::nullopt;
  return e->next_executor();
}

bool parse_io_thread(const char* value) {
  if (value == nullptr) return true;
  std::string_view v(value);
  if (!core::env::valid_utf8(v)) return true;
  return core::env::trim_ascii(v) != "0";
}

}  // namespace nilvo::transport::quic
