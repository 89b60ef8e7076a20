#include "transport/quic/io_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "runtime/events.hpp"

namespace nilvo::transport::quic {

namespace asio = boost::asio;

namespace {

struct IoThread {
  asio::io_context io{1};  // one thread runs it: the reactor runs inline, nothing is handed over
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
};

// IoThreads are never freed: handlers of endpoints that outlive everything else (a connection in
// its closing period at exit) may still sit in their queues.
struct Pool {
  std::mutex mu;
  std::vector<IoThread*> threads;
  std::size_t next = 0;
};

std::atomic<Pool*> g_pool{nullptr};

// In a child made by fork() the parent's threads do not exist and their state may have been
// caught mid-update: it is abandoned, and the child starts threads of its own when it needs them.
void forget_parent_threads() { g_pool.store(nullptr, std::memory_order_release); }

// Stops and joins the threads when static objects are destroyed (it is created on first use,
// so it goes before the objects created earlier).
struct Stopper {
  ~Stopper() {
    Pool* p = g_pool.load(std::memory_order_acquire);
    if (p == nullptr) return;
    std::vector<IoThread*> threads;
    {
      std::lock_guard lock(p->mu);
      threads = p->threads;
    }
    for (auto* t : threads) t->io.stop();
    for (auto* t : threads) {
      if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
    }
  }
};

Pool& pool() {
  static std::once_flag atfork;
  std::call_once(atfork, [] { ::pthread_atfork(nullptr, nullptr, forget_parent_threads); });
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p == nullptr) {
    auto* fresh = new Pool;
    if (g_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) {
      p = fresh;
    } else {
      delete fresh;
    }
  }
  static Stopper stopper;
  return *p;
}

void run_thread(IoThread* t) {
  for (;;) {
    try {
      t->io.run();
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

std::size_t engine_io_thread_count() {
  // A quarter of the processors, 1 to 4: one endpoint never uses more than one thread, and the
  // runtime's pool needs the rest for everything around the packets (disk, hashing, streams).
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cpus / 4, 1, 4);
}

asio::any_io_executor engine_io_executor() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  const std::size_t want = engine_io_thread_count();
  const std::size_t i = p.next++ % want;
  while (p.threads.size() <= i) {
    auto* t = new IoThread;
    t->thread = std::thread(run_thread, t);
    p.threads.push_back(t);
  }
  return p.threads[i]->io.get_executor();
}

bool parse_io_thread(const char* value) {
  if (value == nullptr) return true;
  std::string_view v(value);
  if (!core::env::valid_utf8(v)) return true;
  return core::env::trim_ascii(v) != "0";
}

}  // namespace nilvo::transport::quic
