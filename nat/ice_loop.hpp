#pragma once
// The process-wide GLib main loop that every ICE agent runs on, on a thread of its own.
// Created on first use and kept for the life of the process; the loop's thread is a
// runtime::NamedThread that the loop owns (an IceLoop that is destroyed quits and joins it).

#include "runtime/named_thread.hpp"

#include <deque>
#include <functional>
#include <mutex>

struct _GMainContext;
struct _GMainLoop;

namespace nilvo::nat {

class IceLoop {
 public:
  static IceLoop& get();
  _GMainContext* context() const { return context_; }
  // Queues `fn` to run on the loop thread.
  void post(std::function<void()> fn);
  ~IceLoop();
  IceLoop(const IceLoop&) = delete;
  IceLoop& operator=(const IceLoop&) = delete;

 private:
  IceLoop();
  // Runs the oldest posted work (one idle source per post, so each takes one).
  void run_next();

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;  // posted, not yet run
  _GMainContext* context_ = nullptr;
  _GMainLoop* main_loop_ = nullptr;
  runtime::NamedThread thread_;
};

}  // namespace nilvo::nat
