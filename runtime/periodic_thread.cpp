/*
 * Sleeps on a condition variable with the stop flag as the predicate: a timeout gives a beat, a
 * set flag ends the loop.
 */
#include "runtime/periodic_thread.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace nilvo::runtime {

struct PeriodicThread::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
};

PeriodicThread::PeriodicThread(std::string name, std::chrono::milliseconds period, std::move_only_function<void()> beat)
    : state_(std::make_shared<State>()),
      thread_(std::move(name), [state = state_, period, beat = std::move(beat)]() mutable {
        // The wait starts afresh after each beat: a 5 s period and a 1 s beat give one beat every
        // 6 s.
        std::unique_lock lock(state->mutex);
        while (!state->wake.wait_for(lock, period, [&] { return state->stopped; })) beat();
      }) {}

PeriodicThread::~PeriodicThread() {
  stop();
  (void)thread_.join();
}

void PeriodicThread::stop() {
  {
    // Waits out a beat in progress, since the thread releases this mutex only while it sleeps.
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->wake.notify_all();
}

}  // namespace nilvo::runtime
