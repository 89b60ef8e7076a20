/*
 * Turns every acknowledgement into a bandwidth sample and a new window, and every round's end into
 * a phase decision. on_sent keeps the last two send times and byte totals, from which on_ack
 * derives the send rate. on_ack and on_congestion_event add up the round's acknowledged and lost
 * bytes; on_end_acks judges the loss rate from these sums and then clears them, so it has to run
 * after the on_ack calls of its batch. window() applies the recovery cap and the floor only when
 * read.
 */
#include "transport/bbr3.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nilvo::transport {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Whole seconds plus nanoseconds / 1e9.
double seconds(CcDuration d) {
  const auto ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Compares before adding, because the unsigned sum would wrap round to a small number.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kNoLimit - b ? kNoLimit : a + b;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kNoLimit / b ? kNoLimit : a * b;
}

// The enumerator's value is the index into kGain, so the two must keep the same order.
double gain(Bbr3Phase phase) { return Bbr3::kGain[static_cast<std::size_t>(phase)]; }

}  // namespace

const char* bbr3_phase_name(Bbr3Phase phase) {
  switch (phase) {
    case Bbr3Phase::Startup: return "Startup";
    case Bbr3Phase::Drain: return "Drain";
    case Bbr3Phase::ProbeDown: return "ProbeDown";
    case Bbr3Phase::ProbeCruise: return "ProbeCruise";
    case Bbr3Phase::ProbeRefill: return "ProbeRefill";
    case Bbr3Phase::ProbeUp: return "ProbeUp";
    case Bbr3Phase::ProbeRtt: return "ProbeRtt";
  }
  return "?";
}

std::uint64_t Bbr3::to_u64(double value) {
  if (!(value > 0.0)) return 0;  // negative, zero and NaN
  // The literal is 2^64; casting a double that large to 64 bits is undefined.
  if (value >= 18446744073709551616.0) return kNoLimit;
  return static_cast<std::uint64_t>(value);
}

Bbr3::Bbr3(std::uint64_t mtu) {
  s_.mtu = mtu;
  s_.cwnd = kInitialWindow;
}

// The previous cycle's maximum carries the estimate while the current one refills from 0.
std::uint64_t Bbr3::max_bw() const { return std::max(s_.max_bw_prev, s_.max_bw_cur); }

std::optional<std::uint64_t> Bbr3::bdp() const {
  const std::uint64_t bw = max_bw();
  // Zero bandwidth counts as unknown. With 50 ms and 1,000,000 bytes per second the product is
  // 50,000 bytes.
  if (!s_.min_rtt || bw == 0) return std::nullopt;
  return to_u64(seconds(*s_.min_rtt) * static_cast<double>(bw));
}

std::uint64_t Bbr3::floor() const { return sat_mul(4, s_.mtu); }

void Bbr3::on_sent(CcInstant now, std::uint64_t bytes, std::uint64_t last_packet_number) {
  s_.last_sent_pn = last_packet_number;
  // Saved before the addition, so that the difference of the totals is this send's bytes.
  s_.sent_total_prev = s_.sent_total;
  s_.sent_total = sat_add(s_.sent_total, bytes);
  s_.prev_send_time = s_.last_send_time;
  s_.last_send_time = now;
}

void Bbr3::on_ack(CcInstant now, CcInstant /*sent*/, std::uint64_t bytes, bool app_limited,
                  const RttEstimator& rtt) {
  s_.round_acked = sat_add(s_.round_acked, bytes);
  const std::optional<CcInstant> old_ack = s_.last_ack_time;
  s_.last_ack_time = now;

  if (s_.prev_send_time) {
    // The latest send's bytes over the time since the send before it.
    std::uint64_t send_rate = kNoLimit;
    // Two sends at the same instant leave send_rate at kNoLimit, and the acknowledgement rate
    // alone decides.
    if (s_.last_send_time && *s_.last_send_time > *s_.prev_send_time) {
      send_rate = to_u64(static_cast<double>(s_.sent_total - s_.sent_total_prev) /
                         seconds(*s_.last_send_time - *s_.prev_send_time));
    }
    // This packet's bytes over the time since the previous acknowledgement report; the later
    // packets of one batch share its instant and so give 0.
    std::uint64_t ack_rate = 0;
    if (old_ack) {
      const double d = now > *old_ack ? seconds(now - *old_ack) : 0.0;
      if (d != 0.0) ack_rate = to_u64(static_cast<double>(bytes) / d);
    }
    const std::uint64_t sample = std::min(send_rate, ack_rate);
    if (!app_limited && sample != 0 && sample != kNoLimit) {
      s_.max_bw_cur = std::max(s_.max_bw_cur, sample);
    }
  }

  // Uses min_rtt as it stood before this acknowledgement; until a BDP exists, kInitialWindow
  // stands in for it.
  const std::uint64_t base = bdp().value_or(kInitialWindow);
  const std::uint64_t target =
      std::max(to_u64(static_cast<double>(base) * gain(s_.phase)), floor());
  // Growth is limited to the bytes acknowledged, but a lower target applies at once: on entering
  // ProbeRtt with a BDP of 50,000, the next acknowledgement cuts a larger window to 25,000.
  s_.cwnd = std::min(target, sat_add(s_.cwnd, bytes));

  const CcDuration m = rtt.min();
  // An equal round-trip time does not renew the stamp, so the ProbeRtt timer keeps running.
  if (!s_.min_rtt || m < *s_.min_rtt) {
    s_.min_rtt = m;
    s_.min_rtt_stamp = now;
  }

  if (s_.phase != Bbr3Phase::ProbeRtt && s_.min_rtt_stamp && now > *s_.min_rtt_stamp &&
      now - *s_.min_rtt_stamp > kProbeRttTrigger) {
    s_.phase = Bbr3Phase::ProbeRtt;
    s_.probe_rtt_done = now + std::max<CcDuration>(*s_.min_rtt, kMinProbeRtt);
  }
}

void Bbr3::enter_probe_down(CcInstant now) {
  s_.phase = Bbr3Phase::ProbeDown;
  // Cruise time is counted from here, so the time spent in ProbeDown is part of it.
  s_.cycle_stamp = now + kCruise;
  s_.max_bw_prev = s_.max_bw_cur;
  s_.max_bw_cur = 0;
}

void Bbr3::on_end_acks(CcInstant now, std::uint64_t in_flight, bool /*app_limited*/,
                       std::optional<std::uint64_t> largest_packet_num_acked) {
  // A round ends when a packet at or past the last one sent at the previous round's end is
  // acknowledged.
  if (!largest_packet_num_acked || *largest_packet_num_acked < s_.round_end_pn) return;

  const std::optional<std::uint64_t> bdp_now = bdp();
  if (s_.loss_in_round) {
    // With a BDP of 50,000 and no window yet, the first lossy round gives 100,000 × 0.7 = 70,000;
    // the next gives 49,000, lifted to the BDP.
    const std::uint64_t base =
        s_.recovery_window ? *s_.recovery_window : sat_mul(2, bdp_now.value_or(floor()));
    s_.recovery_window = std::max({to_u64(static_cast<double>(base) * kRecoveryFactor),
                                   bdp_now.value_or(floor()), floor()});
  }

  bool high_loss = false;
  if (s_.round_acked != 0) {
    const double lost = static_cast<double>(s_.round_lost);
    // 97 bytes acknowledged and 3 lost give 0.03, above the limit of 0.02.
    high_loss = lost / (static_cast<double>(s_.round_acked) + lost) > kHighLossRate;
  }

  switch (s_.phase) {
    case Bbr3Phase::Startup: {
      const std::uint64_t bw = max_bw();
      // Growth must exceed a quarter: from 1,000 the bandwidth has to pass 1,250 to reset the
      // count.
      if (bw > sat_add(s_.full_bw, s_.full_bw / 4)) {
        s_.full_bw = bw;
        s_.full_bw_count = 0;
      } else {
        s_.full_bw_count += 1;
        if (s_.full_bw_count >= kStartupPatience) s_.phase = Bbr3Phase::Drain;
      }
      // High loss skips the patience count, but only with a known BDP, which Drain needs in order
      // to end.
      if (s_.phase == Bbr3Phase::Startup && high_loss && bw != 0 && s_.min_rtt) {
        s_.phase = Bbr3Phase::Drain;
      }
      break;
    }
    case Bbr3Phase::Drain:
      if (bdp_now && in_flight <= *bdp_now) enter_probe_down(now);
      break;
    case Bbr3Phase::ProbeDown:
      if (bdp_now && in_flight <= to_u64(static_cast<double>(*bdp_now) * kProbeDownExit)) {
        s_.phase = Bbr3Phase::ProbeCruise;
      }
      break;
    case Bbr3Phase::ProbeCruise:
      if (s_.cycle_stamp && now >= *s_.cycle_stamp) {
        s_.phase = Bbr3Phase::ProbeRefill;
        s_.up_rounds = 0;
      }
      break;
    case Bbr3Phase::ProbeRefill:
      s_.phase = Bbr3Phase::ProbeUp;
      s_.up_rounds = 0;
      break;
    case Bbr3Phase::ProbeUp:
      s_.up_rounds += 1;
      if (s_.up_rounds >= kProbeUpRounds || high_loss) {
        // Surviving the probe without high loss lifts the cap to at least 1.25 BDP; max() keeps it
        // from shrinking.
        if (!high_loss && bdp_now && s_.recovery_window) {
          s_.recovery_window =
              std::max(*s_.recovery_window,
                       to_u64(static_cast<double>(*bdp_now) * kRecoveryRaise));
        }
        enter_probe_down(now);
      }
      break;
    case Bbr3Phase::ProbeRtt:
      if (s_.probe_rtt_done && now >= *s_.probe_rtt_done) {
        s_.probe_rtt_done.reset();
        // Restarts the trigger interval; with the old stamp the next on_ack would enter ProbeRtt
        // again.
        s_.min_rtt_stamp = now;
        enter_probe_down(now);
      }
      break;
  }

  s_.loss_in_round = false;
  s_.round_acked = 0;
  s_.round_lost = 0;
  s_.round_end_pn = s_.last_sent_pn;
}

void Bbr3::on_congestion_event(CcInstant /*now*/, CcInstant /*sent*/,
                               bool is_persistent_congestion, std::uint64_t lost_bytes) {
  s_.round_lost = sat_add(s_.round_lost, lost_bytes);
  s_.loss_in_round = true;
  // Other losses wait for the round's end. Here the window collapses at once and Startup measures
  // growth from zero, while the bandwidth and round-trip estimates stay.
  if (is_persistent_congestion) {
    s_.cwnd = floor();
    s_.recovery_window.reset();
    s_.full_bw = 0;
    s_.full_bw_count = 0;
    s_.phase = Bbr3Phase::Startup;
  }
}

void Bbr3::on_mtu_update(std::uint16_t new_mtu) { s_.mtu = new_mtu; }

std::uint64_t Bbr3::window() const {
  const std::uint64_t w = s_.recovery_window ? std::min(s_.cwnd, *s_.recovery_window) : s_.cwnd;
  // The floor is applied last, so it wins even over a smaller recovery window.
  return std::max(floor(), w);
}

CcMetrics Bbr3::metrics() const {
  // The factor 8 turns bytes per second into bits per second.
  return CcMetrics{.congestion_window = window(),
                   .ssthresh = s_.recovery_window,
                   .pacing_rate = sat_mul(8, max_bw())};
}

std::unique_ptr<CongestionController> Bbr3::clone() const { return std::make_unique<Bbr3>(s_); }

std::unique_ptr<CongestionController> Bbr3Factory::build(CcInstant /*now*/,
                                                         std::uint16_t current_mtu) const {
  return std::make_unique<Bbr3>(std::uint64_t{current_mtu});
}

}  // namespace nilvo::transport
