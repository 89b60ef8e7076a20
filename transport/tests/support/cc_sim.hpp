// Deterministic single-path simulator for congestion controllers.
//
// A bulk sender, driven by a CongestionController's window and a window-based pacer, sends
// MTU-sized packets over: random loss (seeded) -> a drop-tail bottleneck queue of a fixed
// byte capacity served at the bottleneck rate -> fixed propagation delay. The receiver
// acknowledges every packet at once; acknowledgements return over an uncongested path.
// Loss detection is QUIC's (packet threshold 3, time threshold 9/8 RTT, probe time-outs
// with two probe packets, persistent congestion over 3 probe periods). Time is simulated in
// nanoseconds; the same scenario always gives the same result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "transport/cc.hpp"

namespace nilvo::transport::cc_sim {

struct PathConfig {
  double bottleneck_bps = 10e6;                     // bits per second
  CcDuration rtt = std::chrono::milliseconds(50);  // two-way propagation delay
  double loss = 0.0;                                // random loss before the bottleneck
  std::uint64_t buffer_bytes = 0;                   // bottleneck queue capacity
  std::uint64_t seed = 1;
  std::uint16_t mtu = 1200;

  // Bottleneck rate × propagation RTT, in bytes.
  std::uint64_t bdp_bytes() const;
};

struct Scenario {
  PathConfig path;
  CcDuration duration = std::chrono::seconds(10);
  CcDuration measure_from = std::chrono::seconds(3);     // warm-up excluded from the report
  CcDuration interval = std::chrono::milliseconds(250);  // granularity of Report::interval_bps

  // The application offers data at app_rate_bps until app_limited_until, then without limit.
  std::optional<double> app_rate_bps;
  CcDuration app_limited_until{0};

  // The path MTU changes at `at` (the sender calls on_mtu_update and sends larger packets).
  struct MtuChange { CcDuration at; std::uint16_t mtu; };
  std::optional<MtuChange> mtu_change;

  // Every packet entering the path in [from, to) is lost.
  struct Outage { CcDuration from; CcDuration to; };
  std::optional<Outage> outage;

  // Called after every batch of acknowledgements has been given to the controller.
  std::function<void(CcDuration since_start, const CongestionController&)> observe;
};

struct Report {
  double rate_bps = 0;            // bottleneck throughput in [measure_from, duration)
  double mean_queue_delay_s = 0;  // mean wait in the bottleneck queue of packets sent then
  double max_queue_delay_s = 0;
  double min_rtt_s = 0;           // smallest RTT the sender saw
  CcDuration interval{0};
  std::vector<double> interval_bps;  // bottleneck throughput per `interval` from the start
  std::uint64_t packets_sent = 0;
  std::uint64_t random_drops = 0;
  std::uint64_t queue_drops = 0;
  std::uint64_t outage_drops = 0;
  std::uint64_t declared_lost = 0;
  std::uint64_t persistent_congestion = 0;
  std::uint64_t app_limited_acks = 0;

  // Mean of interval_bps over the intervals that lie wholly inside [from, to).
  double mean_rate(CcDuration from, CcDuration to) const;
};

Report simulate(const Scenario& scenario, CongestionController& cc);

}  // namespace nilvo::transport::cc_sim
