#include "runtime/runtime.hpp"

#include "runtime/events.hpp"
#include "runtime/settings.hpp"

#include <fmt/core.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace nilvo::runtime {

namespace {

std::atomic<Runtime*> g_runtime{nullptr};

}  // namespace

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

std::size_t default_worker_threads() {
  if (auto n = worker_threads_setting()) return *n;
  auto n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.worker_threads ? options.worker_threads
                                                  : default_worker_threads())),
      worker_count_(options.worker_threads ? options.worker_threads : default_worker_threads()) {}

Runtime::~Runtime() {
  stop();
  join();
  Runtime* self = this;
  g_runtime.compare_exchange_strong(self, nullptr);
}

void Runtime::start() {
  std::lock_guard lock(mutex_);
  if (started_ || stopped_) return;
  started_ = true;
  work_.emplace(io_.get_executor());
  threads_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) threads_.emplace_back([this] { worker_loop(); });
}

void Runtime::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  work_.reset();
  io_.stop();
  cv_.notify_all();
}

void Runtime::join() {
  check_not_worker();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

bool Runtime::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void Runtime::worker_loop() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      emit("runtime", EventLevel::error, fmt::format("nilvo: uncaught exception in a detached task: {}", e.what()));
    } catch (...) {
      emit("runtime", EventLevel::error, "nilvo: uncaught exception in a detached task");
    }
  }
}

void Runtime::check_not_worker() const {
  if (io_.get_executor().running_in_this_thread()) {
    throw std::logic_error("nilvo runtime: blocking call from a runtime worker thread");
  }
}

void Runtime::make_global() {
  Runtime* expected = nullptr;
  if (!g_runtime.compare_exchange_strong(expected, this) && expected != this) {
    throw std::logic_error("nilvo runtime: another runtime is already the global one");
  }
}

Runtime& Runtime::global() {
  Runtime* rt = g_runtime.load();
  if (!rt) throw std::logic_error("nilvo runtime: no global runtime installed");
  return *rt;
}

Runtime* Runtime::global_if_any() { return g_runtime.load(); }

}  // namespace nilvo::runtime
