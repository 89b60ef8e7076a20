#pragma once
// The desktop session runner's constants, in one record: the waits for the peer, the back-off of
// both roads, the SAS answer time, the sampling intervals and the lookups' time-out. The roads
// take their values from here (tests give a record of their own to the road they run).

#include "agent/runner/host_road.hpp"
#include "agent/runner/retry_policy.hpp"

#include <chrono>

namespace nilvo::gui {

struct RunnerSettings {
  // Sending: the first join waits this long for a receiver, every join after a session the
  // later wait.
  std::chrono::milliseconds send_peer_wait{600000};
  std::chrono::milliseconds send_later_peer_wait{45000};
  // Sending: a refused join is asked again after the shared retry rule's delay (1 s doubling,
  // capped at 20 s), without limit, until the user stops or the hub says unauthorized.
  agent::RetryPolicy send_rejoin = agent::kHostRejoinPolicy;
  // Receiving: the first attempt waits the peer wait, later ones at most the retry wait; lost
  // links back off with the command policy (1 s to 20 s, 12 attempts), a mobile peer's links
  // with the extended one (200 attempts, 900 s).
  std::chrono::milliseconds receive_peer_wait{600000};
  std::chrono::milliseconds receive_retry_wait{30000};
  agent::RetryPolicy receive_policy = agent::kCommandRetryPolicy;
  agent::RetryPolicy receive_extended_policy = agent::kMobileRetryPolicy;
  // How long an unanswered SAS question waits before it counts as refused.
  std::chrono::milliseconds sas_answer_wait{300000};
  // Path rates of a one-receiver send; fan-out receiver rows; a receive's counters.
  std::chrono::milliseconds path_rate_tick{300};
  std::chrono::milliseconds fanout_tick{400};
  std::chrono::milliseconds receive_tick{250};
  // The public address echo and the hub's /geo.
  std::chrono::milliseconds lookup_timeout{6000};
};

inline constexpr RunnerSettings kRunnerSettings{};

}  // namespace nilvo::gui
