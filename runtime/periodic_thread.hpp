#pragma once
// A named thread beside the runtime that calls `beat` once every period until it is stopped:
// for a diagnostic that must go on when the runtime itself stalls (a heartbeat that watches the
// runtime cannot run on it). The period is measured on the machine's steady clock, not the
// runtime's.
//
//   runtime::PeriodicThread beat("nilvo-mc-beat", std::chrono::seconds(5), [] { report(); });
//   ...
//   beat.stop();   // no beat after this returns; the thread is joined when `beat` goes
//
// `beat` runs on the thread with the stop lock held, so it must be quick and must not stop its
// own PeriodicThread. stop() wakes the thread at once (it does not wait for the period to end).

#include "runtime/named_thread.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace nilvo::runtime {

class PeriodicThread {
 public:
  PeriodicThread(std::string name, std::chrono::milliseconds period, std::move_only_function<void()> beat);
  ~PeriodicThread();  // stop(), then the join
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  NamedThread thread_;
};

}  // namespace nilvo::runtime
