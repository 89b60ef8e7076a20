// Bbr3: the system's own model-based congestion controller (selected with NILVO_CC=bbr3).
//
// It estimates the bottleneck bandwidth from delivery-rate samples (max over the current and
// the previous probing cycle) and the minimum round-trip time, and sets the congestion window
// to a phase-dependent gain times their product (the BDP). Round trips with losses install a
// recovery window that caps it. Seven phases: Startup, Drain, ProbeDown, ProbeCruise,
// ProbeRefill, ProbeUp, ProbeRtt. The phase machine moves at round-trip ends (on_end_acks),
// except for the entry into ProbeRtt, which on_ack makes.
//
// Pure arithmetic: no I/O, no timers, no allocation outside the factory and clone().
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "transport/cc.hpp"

namespace nilvo::transport {

enum class Bbr3Phase : std::uint8_t {
  Startup = 0,
  Drain = 1,
  ProbeDown = 2,
  ProbeCruise = 3,
  ProbeRefill = 4,
  ProbeUp = 5,
  ProbeRtt = 6,
};

const char* bbr3_phase_name(Bbr3Phase phase);

// The whole controller state, one per connection path. Optional fields start absent.
struct Bbr3State {
  std::optional<std::uint64_t> recovery_window;
  std::optional<CcDuration> min_rtt;
  std::optional<CcInstant> min_rtt_stamp;
  std::optional<CcInstant> probe_rtt_done;
  std::optional<CcInstant> last_send_time;
  std::optional<CcInstant> prev_send_time;
  std::optional<CcInstant> last_ack_time;
  std::optional<CcInstant> cycle_stamp;
  std::uint64_t mtu = 0;
  std::uint64_t max_bw_prev = 0;
  std::uint64_t max_bw_cur = 0;
  std::uint64_t round_end_pn = 0;
  std::uint64_t last_sent_pn = 0;
  std::uint64_t sent_total = 0;
  std::uint64_t sent_total_prev = 0;
  std::uint64_t round_acked = 0;
  std::uint64_t round_lost = 0;
  std::uint64_t full_bw = 0;
  std::uint64_t cwnd = 0;
  std::uint32_t full_bw_count = 0;
  std::uint32_t up_rounds = 0;
  bool loss_in_round = false;
  Bbr3Phase phase = Bbr3Phase::Startup;
};

class Bbr3 final : public CongestionController {
 public:
  static constexpr std::uint64_t kInitialWindow = 38400;
  static constexpr std::array<double, 7> kGain = {2.77, 1.0, 0.9, 1.0, 1.0, 1.25, 0.5};
  static constexpr double kHighLossRate = 0.02;
  static constexpr double kRecoveryFactor = 0.7;
  static constexpr double kProbeDownExit = 0.9;
  static constexpr double kRecoveryRaise = 1.25;
  static constexpr std::uint32_t kStartupPatience = 3;
  static constexpr std::uint32_t kProbeUpRounds = 4;
  static constexpr CcDuration kProbeRttTrigger = std::chrono::seconds(5);
  static constexpr CcDuration kMinProbeRtt = std::chrono::milliseconds(200);
  static constexpr CcDuration kCruise = std::chrono::milliseconds(2500);

  // A fresh controller on a path of the given MTU: window 38400, phase Startup.
  explicit Bbr3(std::uint64_t mtu);
  // A controller resuming a saved state.
  explicit Bbr3(const Bbr3State& state) : s_(state) {}

  void on_sent(CcInstant now, std::uint64_t bytes, std::uint64_t last_packet_number) override;
  void on_ack(CcInstant now, CcInstant sent, std::uint64_t bytes, bool app_limited,
              const RttEstimator& rtt) override;
  void on_end_acks(CcInstant now, std::uint64_t in_flight, bool app_limited,
                   std::optional<std::uint64_t> largest_packet_num_acked) override;
  void on_congestion_event(CcInstant now, CcInstant sent, bool is_persistent_congestion,
                           std::uint64_t lost_bytes) override;
  void on_mtu_update(std::uint16_t new_mtu) override;

  std::uint64_t window() const override;
  CcMetrics metrics() const override;
  std::unique_ptr<CongestionController> clone() const override;
  std::uint64_t initial_window() const override { return kInitialWindow; }

  const Bbr3State& state() const { return s_; }
  Bbr3Phase phase() const { return s_.phase; }
  // Larger of the previous and the current cycle's bandwidth samples, bytes per second.
  std::uint64_t max_bw() const;
  // min_rtt × max_bw; absent until both are known.
  std::optional<std::uint64_t> bdp() const;
  // 4 × MTU: the window never goes below it.
  std::uint64_t floor() const;

  // Float to unsigned conversion used by every computation of the controller: truncation
  // toward zero; negative values and NaN give 0; 2^64 and above give 2^64 − 1.
  static std::uint64_t to_u64(double value);

 private:
  void enter_probe_down(CcInstant now);

  Bbr3State s_;
};

class Bbr3Factory final : public CongestionControllerFactory {
 public:
  std::unique_ptr<CongestionController> build(CcInstant now,
                                              std::uint16_t current_mtu) const override;
};

}  // namespace nilvo::transport
