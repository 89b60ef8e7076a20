#pragma once
// The multi-connection debug heartbeat of a file (NILVO_DEBUG_MC): every `period` (5 s from
// send_file) one "[mc-debug] hb" event with the send queue's length, the chunks left and in
// flight and each link, read through lock attempts only (a lock held elsewhere shows as
// "WEDGED"), so it never waits on the sender.
//
// It exists to show a sender that stalls, the runtime itself included, so it runs beside the
// runtime on one named thread of its own, owned by the McHeartbeat: stop() (or the destructor)
// wakes it at once, and the destructor joins it.
//
//   McHeartbeat beat(schedule, kMcHeartbeatPeriod);   // lines every 5 s from here
//   ...
//   beat.stop();                                       // no line after this

#include "agent/send/schedule.hpp"
#include "runtime/named_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace nilvo::agent {

inline constexpr std::chrono::milliseconds kMcHeartbeatPeriod{5000};

// One heartbeat line of `schedule`.
std::string mc_debug_line(FileSchedule& schedule);

class McHeartbeat {
 public:
  // Starts the thread; the first line comes one period later.
  McHeartbeat(FileSchedulePtr schedule, std::chrono::milliseconds period);
  ~McHeartbeat();
  McHeartbeat(const McHeartbeat&) = delete;
  McHeartbeat& operator=(const McHeartbeat&) = delete;

  // No line after this returns (one being written finishes first); the thread ends at once.
  void stop();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  runtime::NamedThread thread_;
};

}  // namespace nilvo::agent
