#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace nilvo::runtime {

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : options_(options) {
  options_.max_threads = std::max<std::size_t>(options_.max_threads, 1);
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [&] { return live_ == 0; });
  // The threads that left for the stop have let go of the lock or are about to: join them.
  for (auto& t : finished_) t.join();
  finished_.clear();
}

bool BlockingPool::submit(Job&& job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  // Every queued job either has an idle thread to wake or gets a new thread, up to the limit.
  if (queue_.size() > idle_ && live_ < options_.max_threads) {
    try {
      threads_.emplace_back([this] { worker_loop(); });
      ++live_;
    } catch (const std::system_error&) {
      // No thread to be had: a running thread picks the job up later; with none, give it back.
      if (live_ == 0) {
        job = std::move(queue_.back());
        queue_.pop_back();
        return false;
      }
    }
  } else {
    work_cv_.notify_one();
  }
  return true;
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // destroy the job's state outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = work_cv_.wait_for(lock, options_.idle_timeout,
                                   [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) break;  // idle for the whole timeout: leave
  }
  // After this nothing of the pool is touched but the lock, released on return. A thread that
  // leaves for the stop hands its std::thread to the stopping owner, who joins it. One that leaves
  // after its idle time-out lets go of its handle: nothing might ever call the pool again to join
  // it (the process-wide pool lives until the process ends), and a finished thread that is never
  // joined keeps its stack and descriptor for good. The owner still waits for it through live_.
  auto self = std::find_if(threads_.begin(), threads_.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self != threads_.end()) {
    if (stopping_) {
      finished_.push_back(std::move(*self));
    } else {
      self->detach();
    }
    threads_.erase(self);
  }
  --live_;
  if (live_ == 0) exit_cv_.notify_all();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t BlockingPool::queued_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

namespace {

// What parallel_for shares with its helpers; a helper that runs late finds it closed.
struct ParallelState {
  const std::function<void(std::size_t, std::size_t)>* body = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t active = 0;
  bool closed = false;

  void run(std::size_t worker) {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      (*body)(i, worker);
    }
  }
};

}  // namespace

void parallel_for(BlockingPool& pool, std::size_t count, std::size_t parallelism,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  auto state = std::make_shared<ParallelState>();
  state->body = &body;
  state->count = count;
  const std::size_t helpers = std::min(std::max<std::size_t>(parallelism, 1), count) - 1;
  for (std::size_t w = 1; w <= helpers; ++w) {
    const bool queued = pool.submit([state, w] {
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) return;
        ++state->active;
      }
      state->run(w);
      std::lock_guard lock(state->mutex);
      if (--state->active == 0) state->cv.notify_all();
    });
    if (!queued) break;  // the ones queued and this thread share the indices
  }
  state->run(0);
  std::unique_lock lock(state->mutex);
  state->closed = true;
  state->cv.wait(lock, [&] { return state->active == 0; });
}

void parallel_for(std::size_t count, std::size_t parallelism,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  parallel_for(BlockingPool::global(), count, parallelism, body);
}

BlockingPool& BlockingPool::global() {
  // Deliberately never destroyed: jobs may still run while the process exits.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace nilvo::runtime
