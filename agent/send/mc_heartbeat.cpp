/*
 * Formats a file's scheduling state as one text line and emits it as a debug event at every beat
 * of a periodic thread. The queue, the in-flight map and the path table are read one after
 * another, each under its own lock attempt, so a held lock hides only its own field and the
 * numbers may stem from slightly different moments.
 */
#include "agent/send/mc_heartbeat.hpp"

#include "runtime/events.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace nilvo::agent {

std::string mc_debug_line(FileSchedule& s) {
  std::string q = "WEDGED";
  std::string inflight = "WEDGED";
  std::string links = "links=WEDGED";
  if (std::unique_lock l(s.queue.mutex, std::try_to_lock); l) q = std::to_string(s.queue.items.size());
  if (std::unique_lock l(s.inflight.mutex, std::try_to_lock); l) inflight = std::to_string(s.inflight.items.size());
  if (std::unique_lock l(s.table->mutex, std::try_to_lock); l) {
    links.clear();
    for (std::size_t i = 0; i < s.table->slots.size(); ++i) {
      const auto& st = s.table->slots[i];
      if (i) links += ' ';
      links += "L" + std::to_string(i) + ":r=" + std::to_string(static_cast<long long>(std::llround(st.rate / 1024.0))) +
               "K,u=" + std::to_string(st.in_flight) + ",resc=" + (st.rescue_busy ? "true" : "false");
    }
  }
  // The remaining count is atomic, so it shows even when all three locks are held.
  return fmt::format("[mc-debug] hb q={} rem={} inflight={} {}", q, static_cast<long long>(s.remaining_chunks.load()),
                     inflight, links);
}

// The closure owns a share of the schedule, which therefore outlives every beat.
McHeartbeat::McHeartbeat(FileSchedulePtr schedule, std::chrono::milliseconds period)
    : beat_("nilvo-mc-beat", period, [schedule = std::move(schedule)] {
        // Written while the beat holds its stop lock: once stop() returns no line follows.
        runtime::emit("mc-debug", runtime::EventLevel::debug, mc_debug_line(*schedule));
      }) {}

}  // namespace nilvo::agent
