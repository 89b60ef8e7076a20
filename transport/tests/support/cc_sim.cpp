/*
 * Plays a scenario against a congestion controller as a discrete-event loop in virtual time. A
 * heap holds acknowledgements, pacer wake-ups, timer deadlines and an optional MTU change; after
 * handling an event the loop tries to send and then re-arms the timer. Sending settles a packet's
 * fate at once: it is dropped, or its departure from the bottleneck is computed and its
 * acknowledgement is queued as a later event. The sender's state does not show a drop until loss
 * detection finds it. Byte counts gathered on the way become rates when the loop ends.
 */
#include "transport/tests/support/cc_sim.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <queue>
#include <random>

namespace nilvo::transport::cc_sim {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kPacketThreshold = 3;
constexpr CcDuration kGranularity = 1ms;
constexpr std::uint32_t kPersistentThreshold = 3;
constexpr double kPacerGain = 1.25;
constexpr CcDuration kBurstInterval = 2ms;
constexpr std::uint64_t kMinBurstPackets = 10;
constexpr std::uint64_t kMaxBurstPackets = 256;
constexpr std::uint64_t kAppBufferBytes = 64 * 1024;

double secs(CcDuration d) { return std::chrono::duration<double>(d).count(); }

// Rounding up keeps a computed wait from ending a fraction of a nanosecond too early: 1.2 ns
// becomes 2 ns.
CcDuration ceil_ns(double seconds) {
  return CcDuration(static_cast<std::int64_t>(std::ceil(seconds * 1e9)));
}

enum class PacketState : std::uint8_t { Outstanding, Acked, Lost };

struct Packet {
  std::uint64_t pn;
  std::uint64_t size;
  CcInstant sent;
  PacketState state;
};

enum class EventKind : std::uint8_t { Ack, Wake, Timer, MtuChange };

struct Event {
  CcInstant at;
  std::uint64_t seq;
  EventKind kind;
  std::uint64_t pn;  // of an Ack
  // With std::greater this order puts the earliest event on top of the heap. Events at the same
  // instant leave in the order they were pushed, which keeps a run repeatable.
  bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

class Simulation {
 public:
  Simulation(const Scenario& sc, CongestionController& cc)
      : sc_(sc), cc_(cc), rng_(sc.path.seed), mtu_(sc.path.mtu) {
    report_.interval = sc.interval;
    // The slot count is rounded up: 10 s in steps of 250 ms gives 40 slots, 10.1 s gives 41. The
    // interval is a divisor, so it must not be zero.
    report_.interval_bps.assign(
        static_cast<std::size_t>((sc.duration + sc.interval - 1ns) / sc.interval), 0.0);
  }

  Report run() {
    const CcInstant end = start_ + sc_.duration;
    if (sc_.mtu_change) push(start_ + sc_.mtu_change->at, EventKind::MtuChange, 0);
    // The token bucket is empty at time zero, so this call sends no packet; it queues the first
    // wake-up, without which the loop could find no event to start from.
    try_send(start_);
    while (!events_.empty() && events_.top().at < end) {
      const Event ev = events_.top();
      events_.pop();
      switch (ev.kind) {
        case EventKind::Ack: on_ack_arrival(ev.at, ev.pn); break;
        case EventKind::Wake: wake_pending_ = false; break;
        case EventKind::Timer:
          if (timer_event_ != ev.at) continue;  // superseded by an earlier event
          timer_event_.reset();
          // The deadline may have moved later since this event was pushed. Then nothing happens
          // here, and arm_timer below pushes an event for the new deadline.
          if (timer_at_ && ev.at >= *timer_at_) on_timer(ev.at);
          break;
        case EventKind::MtuChange:
          mtu_ = sc_.mtu_change->mtu;
          cc_.on_mtu_update(mtu_);
          break;
      }
      try_send(ev.at);
      arm_timer(ev.at);
    }
    finish();
    return report_;
  }

 private:
  void push(CcInstant at, EventKind kind, std::uint64_t pn) {
    events_.push(Event{at, seq_++, kind, pn});
  }

  CcDuration since_start(CcInstant t) const { return t - start_; }
  bool measured(CcInstant t) const { return since_start(t) >= sc_.measure_from; }

  // The top 53 bits scaled by 2^-53 give a value in [0, 1), so a loss of 0 drops nothing and a
  // loss of 1 drops each packet. Unlike std::uniform_real_distribution, this yields the same
  // numbers with any standard library.
  double uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

  // --- application source and pacer ---

  bool app_unlimited(CcInstant now) const {
    return !sc_.app_rate_bps || since_start(now) >= sc_.app_limited_until;
  }

  // Token bucket of the pacer: 1.25 × window / smoothed RTT, bursts of about 2 ms.
  void refill(CcInstant now) {
    const double dt = secs(now - refill_at_);
    refill_at_ = now;
    if (!app_unlimited(now)) {
      app_bytes_ = std::min<double>(kAppBufferBytes, app_bytes_ + *sc_.app_rate_bps / 8 * dt);
    }
    const double window = static_cast<double>(cc_.window());
    const double srtt = secs(rtt_.smoothed());
    pacer_rate_ = kPacerGain * window / srtt;
    // With a 50 ms RTT and 1200-byte packets, a 1,000,000-byte window allows a burst of 40,000
    // bytes. A 12,000-byte window would allow only 480, less than one packet, so the floor of 10
    // packets (12,000 bytes) applies; without it the bucket could never hold enough to send.
    const double capacity = std::clamp(window * secs(kBurstInterval) / srtt,
                                       static_cast<double>(kMinBurstPackets * mtu_),
                                       static_cast<double>(kMaxBurstPackets * mtu_));
    tokens_ = std::min(capacity, tokens_ + pacer_rate_ * dt);
  }

  void wake_at(CcInstant at) {
    // A pending wake-up that comes no later is enough. When an earlier one is needed, the old
    // event stays in the heap and merely causes an extra try_send.
    if (wake_pending_ && wake_time_ <= at) return;
    wake_pending_ = true;
    wake_time_ = at;
    push(at, EventKind::Wake, 0);
  }

  // Sends until the window, the application or the pacer stops it, checked in that order.
  // app_limited_ becomes true only when the window has room but the application lacks a full
  // packet. A full window queues no wake-up, because an acknowledgement or the timer must first
  // free room.
  void try_send(CcInstant now) {
    refill(now);
    for (;;) {
      const std::uint64_t size = mtu_;
      if (in_flight_ + size > cc_.window()) {
        app_limited_ = false;
        return;
      }
      if (!app_unlimited(now) && app_bytes_ < static_cast<double>(size)) {
        app_limited_ = true;
        wake_at(now + ceil_ns((static_cast<double>(size) - app_bytes_) /
                              (*sc_.app_rate_bps / 8)));
        return;
      }
      if (tokens_ < static_cast<double>(size)) {
        app_limited_ = false;
        // Waiting at least 1 ns keeps virtual time moving: a wake-up at the same instant would
        // refill nothing and find the same shortage again.
        wake_at(now + std::max<CcDuration>(
                          1ns, ceil_ns((static_cast<double>(size) - tokens_) / pacer_rate_)));
        return;
      }
      tokens_ -= static_cast<double>(size);
      if (!app_unlimited(now)) app_bytes_ -= static_cast<double>(size);
      send_packet(now, size);
    }
  }

  // --- the path ---

  void send_packet(CcInstant now, std::uint64_t size) {
    const std::uint64_t pn = next_pn_++;
    // The packet is recorded as outstanding before its fate is known, so dropped packets also fill
    // the window until loss detection removes them. Numbers are consecutive, which find relies on.
    packets_.push_back(Packet{pn, size, now, PacketState::Outstanding});
    in_flight_ += size;
    last_send_ = now;
    cc_.on_sent(now, size, pn);
    ++report_.packets_sent;

    // Drawing ahead of the outage and queue checks ties each packet number to the same random
    // value, so an outage does not shift the drops of later packets.
    const bool random_drop = uniform() < sc_.path.loss;  // drawn for every packet
    if (sc_.outage && since_start(now) >= sc_.outage->from && since_start(now) < sc_.outage->to) {
      ++report_.outage_drops;
      return;
    }
    if (random_drop) {
      ++report_.random_drops;
      return;
    }
    // Packets that have left by now give back their space first. The packet being served still
    // counts as occupying the buffer, so a capacity below one packet, such as the default 0, drops
    // everything.
    while (!queue_.empty() && queue_.front().first <= now) {
      occupancy_ -= queue_.front().second;
      queue_.pop_front();
    }
    if (occupancy_ + size > sc_.path.buffer_bytes) {
      ++report_.queue_drops;
      return;
    }
    // Service starts when the link is free. At 10 Mbit/s a 1200-byte packet takes 0.96 ms, so the
    // second of two packets sent together to an idle link waits 0.96 ms and departs after 1.92 ms.
    const CcInstant begin = std::max(now, link_free_);
    const CcInstant done =
        begin + ceil_ns(static_cast<double>(size) * 8 / sc_.path.bottleneck_bps);
    link_free_ = done;
    queue_.emplace_back(done, size);
    occupancy_ += size;
    if (measured(now)) {
      const double wait = secs(begin - now);
      queue_wait_sum_ += wait;
      ++queue_wait_count_;
      report_.max_queue_delay_s = std::max(report_.max_queue_delay_s, wait);
    }
    // The whole packet is credited to the slot in which its service ends; a departure beyond the
    // last slot is not counted.
    const auto slot = static_cast<std::size_t>(since_start(done) / sc_.interval);
    if (slot < report_.interval_bps.size()) report_.interval_bps[slot] += static_cast<double>(size);
    if (measured(done) && since_start(done) < sc_.duration) {
      measured_bytes_ += static_cast<double>(size);
    }
    push(done + sc_.path.rtt, EventKind::Ack, pn);
  }

  Packet* find(std::uint64_t pn) {
    if (packets_.empty() || pn < packets_.front().pn) return nullptr;
    // The deque has no gaps, so the distance from the front is the index: with 40 at the front, 43
    // is at index 3. Packets already popped give null.
    const std::uint64_t i = pn - packets_.front().pn;
    return i < packets_.size() ? &packets_[i] : nullptr;
  }

  // --- the sender's acknowledgement processing and loss recovery ---

  void on_ack_arrival(CcInstant now, std::uint64_t pn) {
    // An acknowledgement for a packet already declared lost still raises the largest number, but
    // gives no RTT sample and no on_ack call.
    largest_acked_ = std::max(largest_acked_.value_or(0), pn);
    Packet* p = find(pn);
    if (p != nullptr && p->state == PacketState::Outstanding) {
      p->state = PacketState::Acked;
      in_flight_ -= p->size;
      rtt_.update(0ns, now - p->sent);
      if (!first_rtt_sample_) first_rtt_sample_ = now;
      min_rtt_ = std::min(min_rtt_, now - p->sent);
      pto_count_ = 0;
      if (app_limited_) ++report_.app_limited_acks;
      cc_.on_ack(now, p->sent, p->size, app_limited_, rtt_);
    }
    // Losses are taken out of in_flight_ before on_end_acks reports it, so the controller sees the
    // figure after the whole acknowledgement has been processed.
    detect_losses(now);
    cc_.on_end_acks(now, in_flight_, app_limited_, largest_acked_);
    while (!packets_.empty() && packets_.front().state != PacketState::Outstanding) {
      packets_.pop_front();
    }
    if (sc_.observe) sc_.observe(since_start(now), cc_);
  }

  CcDuration loss_delay() const {
    // For example, an RTT of 80 ms gives a delay of 90 ms; the result is never below 1 ms.
    return std::max(std::max(rtt_.smoothed(), rtt_.latest()) * 9 / 8, kGranularity);
  }

  void detect_losses(CcInstant now) {
    loss_time_.reset();
    if (!largest_acked_) return;
    const CcDuration delay = loss_delay();
    const CcDuration persistent_span = rtt_.pto_base() * kPersistentThreshold;
    std::uint64_t lost_bytes = 0;
    CcInstant latest_lost{};
    bool persistent = false;
    // Bounds of the current run of losses within this call. If 5, 6 and 8 are lost but 7 is not
    // newly lost, the run starts afresh at 8.
    const Packet* run_first = nullptr;
    const Packet* run_last = nullptr;
    for (Packet& p : packets_) {
      if (p.pn >= *largest_acked_) break;
      if (p.state != PacketState::Outstanding) continue;
      // With 10 as the largest acknowledged, packet 7 is lost by count, while 8 and 9 are lost
      // only once they are old enough. Until then the earliest such moment becomes loss_time_.
      if (*largest_acked_ - p.pn >= kPacketThreshold || p.sent + delay <= now) {
        p.state = PacketState::Lost;
        in_flight_ -= p.size;
        lost_bytes += p.size;
        latest_lost = std::max(latest_lost, p.sent);
        ++report_.declared_lost;
        // A run of consecutive packets, all lost, spanning more than three probe periods
        // after the first RTT sample is persistent congestion.
        if (run_last == nullptr || run_last->pn + 1 != p.pn) run_first = &p;
        run_last = &p;
        if (first_rtt_sample_ && *first_rtt_sample_ < run_first->sent &&
            run_last->sent - run_first->sent > persistent_span) {
          persistent = true;
        }
      } else if (!loss_time_ || p.sent + delay < *loss_time_) {
        loss_time_ = p.sent + delay;
      }
    }
    if (lost_bytes == 0) return;
    if (persistent) ++report_.persistent_congestion;
    cc_.on_congestion_event(now, latest_lost, persistent, lost_bytes);
  }

  // One pending timer event at a time: a later deadline waits for the pending event, which
  // re-arms itself when it fires early; an earlier deadline pushes a new event.
  void arm_timer(CcInstant now) {
    timer_at_.reset();
    if (loss_time_) {
      timer_at_ = *loss_time_;
    } else if (in_flight_ > 0) {
      // The probe period doubles with each time-out in a row: a base of 100 ms is 800 ms after
      // three. The cap of 16 keeps the shift within the width of the integer.
      timer_at_ = last_send_ + rtt_.pto_base() * (1u << std::min(pto_count_, 16u));
    }
    if (!timer_at_) return;
    const CcInstant when = std::max(*timer_at_, now);
    if (timer_event_ && *timer_event_ <= when) return;
    timer_event_ = when;
    push(when, EventKind::Timer, 0);
  }

  void on_timer(CcInstant now) {
    timer_at_.reset();
    if (loss_time_) {
      detect_losses(now);
      return;
    }
    // Probe time-out: two probes beyond the window; their acknowledgements reveal the losses.
    ++pto_count_;
    // These bypass try_send and so use up neither tokens nor application bytes. They also move
    // last_send_, from which the next, doubled deadline is counted.
    for (int i = 0; i < 2; ++i) send_packet(now, mtu_);
  }

  void finish() {
    const CcDuration measured_span = sc_.duration - sc_.measure_from;
    if (measured_span > 0ns) report_.rate_bps = measured_bytes_ * 8 / secs(measured_span);
    if (queue_wait_count_ > 0) {
      report_.mean_queue_delay_s = queue_wait_sum_ / static_cast<double>(queue_wait_count_);
    }
    report_.min_rtt_s = rtt_.has_sample() ? secs(min_rtt_) : 0;
    // The slots held bytes until now: 312,500 bytes in 250 ms become 10 Mbit/s.
    for (double& b : report_.interval_bps) b = b * 8 / secs(sc_.interval);
  }

  // Scenario and controller are held by reference and must outlive the simulation.
  const Scenario& sc_;
  CongestionController& cc_;
  std::mt19937_64 rng_;
  Report report_;
  const CcInstant start_{};

  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  std::uint64_t seq_ = 0;

  // Sender.
  std::uint16_t mtu_;
  std::deque<Packet> packets_;  // from the oldest outstanding packet on, by packet number
  std::uint64_t next_pn_ = 0;
  std::uint64_t in_flight_ = 0;
  std::optional<std::uint64_t> largest_acked_;
  RttEstimator rtt_;
  CcDuration min_rtt_ = CcDuration::max();
  std::optional<CcInstant> first_rtt_sample_;
  std::optional<CcInstant> loss_time_;
  std::optional<CcInstant> timer_at_;     // deadline of the loss or probe timer
  std::optional<CcInstant> timer_event_;  // time of the pending timer event
  std::uint32_t pto_count_ = 0;
  CcInstant last_send_{};
  bool app_limited_ = false;
  double app_bytes_ = 0;
  double tokens_ = 0;
  double pacer_rate_ = 0;
  CcInstant refill_at_{};
  bool wake_pending_ = false;
  CcInstant wake_time_{};

  // Bottleneck: (departure time, bytes) of the packets waiting or in service.
  std::deque<std::pair<CcInstant, std::uint64_t>> queue_;
  std::uint64_t occupancy_ = 0;
  CcInstant link_free_{};
  double measured_bytes_ = 0;
  double queue_wait_sum_ = 0;
  std::uint64_t queue_wait_count_ = 0;
};

}  // namespace

std::uint64_t PathConfig::bdp_bytes() const {
  // The defaults of 10 Mbit/s and 50 ms give 62,500 bytes.
  return static_cast<std::uint64_t>(bottleneck_bps / 8 *
                                    std::chrono::duration<double>(rtt).count());
}

double Report::mean_rate(CcDuration from, CcDuration to) const {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < interval_bps.size(); ++i) {
    const auto k = static_cast<std::int64_t>(i);
    // With 250 ms intervals, a span from 100 ms to 600 ms takes in only the one from 250 to 500
    // ms. A span that holds no whole interval yields 0.
    if (interval * k >= from && interval * (k + 1) <= to) {
      sum += interval_bps[i];
      ++n;
    }
  }
  return n == 0 ? 0 : sum / static_cast<double>(n);
}

Report simulate(const Scenario& scenario, CongestionController& cc) {
  // The controller keeps the state the run leaves in it, so a repeatable result needs a fresh one
  // for each call.
  return Simulation(scenario, cc).run();
}

}  // namespace nilvo::transport::cc_sim
