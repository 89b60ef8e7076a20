// Congestion-controller seam of the QUIC transport.
//
// A controller is a pure state machine: the host (a QUIC stack, or the path simulator used
// by the tests) hands it every send, acknowledgement and loss together with the current
// instant, and asks it for the congestion window before sending. It does no I/O, keeps no
// timers and never reads a clock of its own. Pacing is the host's: `metrics().pacing_rate`
// is informative only.
//
// Call order the host keeps, per acknowledgement frame:
//   1. update the RttEstimator with the frame's RTT sample (when it has one),
//   2. on_ack once per newly acknowledged in-flight packet,
//   3. on_congestion_event once for the packets that this frame declared lost (if any),
//   4. on_end_acks once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace nilvo::transport {

using CcInstant = std::chrono::steady_clock::time_point;
using CcDuration = std::chrono::nanoseconds;

// Round-trip-time estimator of a connection path (RFC 9002, section 5).
class RttEstimator {
 public:
  explicit RttEstimator(CcDuration initial_rtt = std::chrono::milliseconds(333))
      : smoothed_(initial_rtt), var_(initial_rtt / 2), min_(initial_rtt) {}

  // One RTT sample (now − send time of the largest newly acknowledged packet) and the
  // acknowledgement delay the peer reported for it.
  void update(CcDuration ack_delay, CcDuration rtt) {
    latest_ = rtt;
    if (!has_sample_) {
      has_sample_ = true;
      min_ = rtt;
      smoothed_ = rtt;
      var_ = rtt / 2;
      return;
    }
    min_ = std::min(min_, rtt);  // before any acknowledgement-delay adjustment
    CcDuration adjusted = rtt;
    if (rtt >= min_ + ack_delay) adjusted = rtt - ack_delay;
    const CcDuration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
    var_ = (3 * var_ + diff) / 4;
    smoothed_ = (7 * smoothed_ + adjusted) / 8;
  }

  bool has_sample() const { return has_sample_; }
  CcDuration latest() const { return latest_.value_or(smoothed_); }
  CcDuration smoothed() const { return smoothed_; }
  CcDuration var() const { return var_; }
  // Smallest RTT sample of the connection (the initial estimate until the first sample).
  CcDuration min() const { return min_; }
  // Base probe time-out: smoothed + max(4 × var, 1 ms); the host adds its max_ack_delay.
  CcDuration pto_base() const {
    return smoothed_ + std::max<CcDuration>(4 * var_, std::chrono::milliseconds(1));
  }

 private:
  bool has_sample_ = false;
  std::optional<CcDuration> latest_;
  CcDuration smoothed_;
  CcDuration var_;
  CcDuration min_;
};

// What a controller reports for the host's diagnostics.
struct CcMetrics {
  std::uint64_t congestion_window = 0;
  std::optional<std::uint64_t> ssthresh;
  std::optional<std::uint64_t> pacing_rate;  // bits per second
};

class CongestionController {
 public:
  virtual ~CongestionController() = default;

  // A send of `bytes` (one packet or one segmentation-offload batch) whose last packet
  // carries the number `last_packet_number`.
  virtual void on_sent(CcInstant now, std::uint64_t bytes, std::uint64_t last_packet_number) = 0;
  // One newly acknowledged packet, sent at `sent` with `bytes`.
  virtual void on_ack(CcInstant now, CcInstant sent, std::uint64_t bytes, bool app_limited,
                      const RttEstimator& rtt) = 0;
  // End of one batch of acknowledgements; `in_flight` after the batch.
  virtual void on_end_acks(CcInstant now, std::uint64_t in_flight, bool app_limited,
                           std::optional<std::uint64_t> largest_packet_num_acked) = 0;
  // Packets declared lost; `sent` is the send time of the latest of them.
  virtual void on_congestion_event(CcInstant now, CcInstant sent, bool is_persistent_congestion,
                                   std::uint64_t lost_bytes) = 0;
  virtual void on_mtu_update(std::uint16_t new_mtu) = 0;

  virtual std::uint64_t window() const = 0;
  virtual CcMetrics metrics() const = 0;
  virtual std::unique_ptr<CongestionController> clone() const = 0;
  virtual std::uint64_t initial_window() const = 0;

  // Recovers the concrete controller behind the interface (nullptr for another type).
  template <class T>
  T* as() { return dynamic_cast<T*>(this); }
  template <class T>
  const T* as() const { return dynamic_cast<const T*>(this); }
};

// Builds one controller per connection path.
class CongestionControllerFactory {
 public:
  virtual ~CongestionControllerFactory() = default;
  virtual std::unique_ptr<CongestionController> build(CcInstant now,
                                                      std::uint16_t current_mtu) const = 0;
};

}  // namespace nilvo::transport
