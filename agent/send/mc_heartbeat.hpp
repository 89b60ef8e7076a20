#pragma once
// The multi-connection debug heartbeat of a file (NILVO_DEBUG_MC): every `period` (5 s from
// send_file) one "[mc-debug] hb" event with the send queue's length, the chunks left and in
// flight and each link, read through lock attempts only (a lock held elsewhere shows as
// "WEDGED"), so it never waits on the sender.
//
// It exists to show a sender that stalls, the runtime itself included, so it runs beside the
// runtime on one named thread of its own (runtime::PeriodicThread), owned by the McHeartbeat:
// stop() (or the destructor) wakes it at once, and the destructor joins it.
//
//   McHeartbeat beat(schedule, kMcHeartbeatPeriod);   // lines every 5 s from here
//   ...
//   beat.stop();                                       // no line after this

#include "agent/send/schedule.hpp"
#include "runtime/periodic_thread.hpp"

#include <chrono>
#include <string>

namespace nilvo::agent {

inline constexpr std::chrono::milliseconds kMcHeartbeatPeriod{5000};

// One heartbeat line of `schedule`.
std::string mc_debug_line(FileSchedule& schedule);

class McHeartbeat {
 public:
  // Starts the thread; the first line comes one period later.
  McHeartbeat(FileSchedulePtr schedule, std::chrono::milliseconds period);

  // No line after this returns (one being written finishes first); the thread ends at once and is
  // joined when the McHeartbeat goes.
  void stop() { beat_.stop(); }

 private:
  runtime::PeriodicThread beat_;
};

}  // namespace nilvo::agent
