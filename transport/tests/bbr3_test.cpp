#include "transport/bbr3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <vector>

#include "transport/tests/support/cc_sim.hpp"

namespace nilvo::transport {
namespace {

using namespace std::chrono_literals;
using Phase = Bbr3Phase;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

CcInstant at(CcDuration d) { return CcInstant{} + 1000s + d; }

RttEstimator rtt_of(CcDuration sample) {
  RttEstimator rtt;
  rtt.update(0ns, sample);
  return rtt;
}

// A controller in `phase` whose BDP is exactly 100000 bytes (100 ms × 1 MB/s).
Bbr3State bdp_100k(Phase phase) {
  Bbr3State s;
  s.mtu = 1200;
  s.cwnd = 200000;
  s.min_rtt = 100ms;
  s.min_rtt_stamp = at(0s);
  s.max_bw_cur = 1'000'000;
  s.phase = phase;
  return s;
}

// --- the controller on its own ---

TEST(Bbr3, NewControllerFloorAndPersistentCongestion) {
  struct Case { std::uint16_t mtu; std::uint64_t floor; };
  for (const Case c : {Case{1200, 4800}, Case{1452, 5808}, Case{9188, 36752}}) {
    SCOPED_TRACE(c.mtu);
    auto cc = Bbr3Factory{}.build(at(0s), c.mtu);
    Bbr3& bbr = *cc->as<Bbr3>();
    EXPECT_EQ(cc->window(), 38400u);
    EXPECT_EQ(cc->initial_window(), 38400u);
    EXPECT_EQ(bbr.floor(), c.floor);
    EXPECT_EQ(bbr.phase(), Phase::Startup);
    const CcMetrics m = cc->metrics();
    EXPECT_EQ(m.congestion_window, 38400u);
    EXPECT_FALSE(m.ssthresh);
    EXPECT_EQ(m.pacing_rate, 0u);

    // Persistent congestion: window back to 4 × MTU, Startup again, samples and min RTT kept.
    Bbr3State s = bdp_100k(Phase::ProbeCruise);
    s.mtu = c.mtu;
    s.recovery_window = 150000;
    s.full_bw = 1'000'000;
    s.full_bw_count = 2;
    Bbr3 busy(s);
    busy.on_congestion_event(at(1s), at(900ms), true, 5000);
    EXPECT_EQ(busy.window(), c.floor);
    EXPECT_EQ(busy.phase(), Phase::Startup);
    EXPECT_FALSE(busy.state().recovery_window);
    EXPECT_EQ(busy.state().full_bw, 0u);
    EXPECT_EQ(busy.state().full_bw_count, 0u);
    EXPECT_EQ(busy.max_bw(), 1'000'000u);
    EXPECT_EQ(busy.state().min_rtt, 100ms);
    EXPECT_EQ(busy.state().round_lost, 5000u);
  }
}

TEST(Bbr3, MtuUpdateMovesTheFloor) {
  Bbr3 cc(1200);
  cc.on_mtu_update(9188);
  EXPECT_EQ(cc.floor(), 36752u);
  cc.on_congestion_event(at(0s), at(0s), true, 1);
  EXPECT_EQ(cc.window(), 36752u);
  cc.on_mtu_update(1452);
  EXPECT_EQ(cc.window(), 36752u);  // cwnd is unchanged; only the floor moved
  EXPECT_EQ(cc.floor(), 5808u);
}

TEST(Bbr3, StartupGrowsByAckedBytesUpToItsTarget) {
  // No send reports, so no bandwidth sample: the target is 38400 × 2.77 = 106368.
  Bbr3 cc(1200);
  const RttEstimator rtt = rtt_of(40ms);
  std::uint64_t expected = 38400;
  for (int i = 0; i < 80; ++i) {
    cc.on_ack(at(i * 1ms), at(0s), 1200, false, rtt);
    expected = std::min<std::uint64_t>(expected + 1200, 106368);
    ASSERT_EQ(cc.window(), expected) << i;
  }
  EXPECT_EQ(cc.window(), 106368u);
  EXPECT_EQ(cc.max_bw(), 0u);
  EXPECT_EQ(cc.state().min_rtt, 40ms);
}

TEST(Bbr3, BandwidthSampleIsTheSmallerOfSendAndAckRates) {
  struct Case {
    CcDuration send_gap;
    CcDuration ack_gap;
    bool app_limited;
    std::uint64_t max_bw;
  };
  const Case cases[] = {
      {125ms, 62500us, false, 8000},    // send rate 8000 < ack rate 16000
      {15625us, 125ms, false, 8000},    // send rate 64000 > ack rate 8000
      {0ns, 62500us, false, 16000},     // both sends at one instant: no send-rate limit
      {125ms, 62500us, true, 0},        // application-limited samples never count
  };
  for (const Case& c : cases) {
    Bbr3 cc(1200);
    const RttEstimator rtt = rtt_of(100ms);
    cc.on_sent(at(0s), 1000, 0);
    cc.on_sent(at(c.send_gap), 1000, 1);
    // The first acknowledgement has no earlier one: no sample.
    cc.on_ack(at(200ms), at(0s), 1000, c.app_limited, rtt);
    EXPECT_EQ(cc.max_bw(), 0u);
    cc.on_ack(at(200ms + c.ack_gap), at(0s), 1000, c.app_limited, rtt);
    EXPECT_EQ(cc.max_bw(), c.max_bw);
    // A later packet of the same batch shares its instant and gives no sample.
    cc.on_ack(at(200ms + c.ack_gap), at(0s), 1'000'000, false, rtt);
    EXPECT_EQ(cc.max_bw(), c.max_bw);
    EXPECT_EQ(cc.metrics().pacing_rate, 8 * c.max_bw);
  }
}

TEST(Bbr3, StartupEndsAfterThreeRoundsWithoutGrowthEvenWithoutSamples) {
  Bbr3 cc(1200);
  cc.on_sent(at(0ms), 1200, 5);
  cc.on_end_acks(at(10ms), 0, false, std::nullopt);  // no acknowledgement: no round end
  EXPECT_EQ(cc.state().full_bw_count, 0u);
  cc.on_end_acks(at(20ms), 0, false, 0);  // round end; the next round ends at packet 5
  EXPECT_EQ(cc.state().full_bw_count, 1u);
  EXPECT_EQ(cc.state().round_end_pn, 5u);
  cc.on_end_acks(at(30ms), 0, false, 4);
  EXPECT_EQ(cc.state().full_bw_count, 1u);
  cc.on_end_acks(at(40ms), 0, false, 5);
  EXPECT_EQ(cc.phase(), Phase::Startup);
  cc.on_end_acks(at(50ms), 0, false, 5);
  EXPECT_EQ(cc.phase(), Phase::Drain);
}

TEST(Bbr3, StartupGrowthResetsPatience) {
  Bbr3State s = bdp_100k(Phase::Startup);
  s.full_bw = 800'000;  // 1'000'000 > 800'000 + 200'000 is false: no growth
  s.full_bw_count = 2;
  Bbr3 stalled(s);
  stalled.on_end_acks(at(1s), 0, false, 0);
  EXPECT_EQ(stalled.phase(), Phase::Drain);

  s.full_bw = 799'999;  // 1'000'000 > 799'999 + 199'999: growth
  Bbr3 growing(s);
  growing.on_end_acks(at(1s), 0, false, 0);
  EXPECT_EQ(growing.phase(), Phase::Startup);
  EXPECT_EQ(growing.state().full_bw, 1'000'000u);
  EXPECT_EQ(growing.state().full_bw_count, 0u);
}

TEST(Bbr3, HighLossIsAboveTwoPercentOfTheRound) {
  struct Case { std::uint64_t acked, lost; Phase after; };
  for (const Case c : {Case{98, 2, Phase::Startup}, Case{97, 3, Phase::Drain},
                       Case{0, 3, Phase::Startup}}) {
    SCOPED_TRACE(c.acked);
    Bbr3State s = bdp_100k(Phase::Startup);
    s.full_bw = 1'000'000;  // no growth: patience 1 of 3
    s.round_acked = c.acked;
    Bbr3 cc(s);
    cc.on_congestion_event(at(1s), at(900ms), false, c.lost);
    cc.on_end_acks(at(1s), 0, false, 0);
    EXPECT_EQ(cc.phase(), c.after);
    EXPECT_EQ(cc.state().round_lost, 0u);
    EXPECT_EQ(cc.state().round_acked, 0u);
    EXPECT_FALSE(cc.state().loss_in_round);
  }
  // Without a bandwidth estimate, high loss does not end Startup.
  Bbr3 blind(1200);
  blind.on_ack(at(0s), at(0s), 97, false, rtt_of(10ms));
  blind.on_congestion_event(at(0s), at(0s), false, 3);
  blind.on_end_acks(at(0s), 0, false, 0);
  EXPECT_EQ(blind.phase(), Phase::Startup);
}

TEST(Bbr3, RecoveryWindowShrinksWithLossyRoundsAndRisesAfterCleanProbeUp) {
  Bbr3 cc(bdp_100k(Phase::ProbeCruise));
  ASSERT_EQ(cc.bdp(), 100000u);
  cc.on_congestion_event(at(1s), at(900ms), false, 1200);
  cc.on_end_acks(at(1s), 1'000'000, false, 0);
  EXPECT_EQ(cc.state().recovery_window, 140000u);  // 0.7 × 2 × BDP
  EXPECT_EQ(cc.window(), 140000u);
  EXPECT_EQ(cc.metrics().ssthresh, 140000u);
  cc.on_end_acks(at(1100ms), 1'000'000, false, 0);  // a clean round keeps it
  EXPECT_EQ(cc.state().recovery_window, 140000u);
  cc.on_congestion_event(at(1200ms), at(1100ms), false, 1200);
  cc.on_end_acks(at(1200ms), 1'000'000, false, 0);
  EXPECT_EQ(cc.state().recovery_window, 100000u);  // 98000 is below BDP
  EXPECT_EQ(cc.window(), 100000u);

  // A ProbeUp without high loss raises it to 1.25 × BDP; one with high loss does not.
  Bbr3State s = cc.state();
  s.phase = Phase::ProbeUp;
  s.up_rounds = 3;
  Bbr3 clean(s);
  clean.on_end_acks(at(2s), 0, false, 0);
  EXPECT_EQ(clean.state().recovery_window, 125000u);
  EXPECT_EQ(clean.phase(), Phase::ProbeDown);

  s.up_rounds = 0;
  s.round_acked = 10;
  Bbr3 lossy(s);
  lossy.on_congestion_event(at(2s), at(2s), false, 1);
  lossy.on_end_acks(at(2s), 0, false, 0);
  EXPECT_EQ(lossy.phase(), Phase::ProbeDown);  // after one round
  EXPECT_EQ(lossy.state().recovery_window, 100000u);

  // Without BDP the recovery window starts from twice the floor.
  Bbr3 fresh(1200);
  fresh.on_congestion_event(at(0s), at(0s), false, 1200);
  fresh.on_end_acks(at(0s), 0, false, 0);
  EXPECT_EQ(fresh.state().recovery_window, 6720u);  // 0.7 × 2 × 4800
  EXPECT_EQ(fresh.window(), 6720u);
}

TEST(Bbr3, PhaseMachineStepsAtRoundEnds) {
  struct Step {
    Phase from;
    CcDuration now;             // since at(0s); cycle_stamp is at(2500ms)
    std::uint64_t in_flight;
    Phase to;
  };
  const Step steps[] = {
      {Phase::Drain, 1s, 100001, Phase::Drain},
      {Phase::Drain, 1s, 100000, Phase::ProbeDown},
      {Phase::ProbeDown, 1s, 90001, Phase::ProbeDown},
      {Phase::ProbeDown, 1s, 90000, Phase::ProbeCruise},
      {Phase::ProbeCruise, 2500ms - 1ns, 0, Phase::ProbeCruise},
      {Phase::ProbeCruise, 2500ms, 0, Phase::ProbeRefill},
      {Phase::ProbeRefill, 2600ms, kMax, Phase::ProbeUp},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(bbr3_phase_name(st.from));
    Bbr3State s = bdp_100k(st.from);
    s.cycle_stamp = at(2500ms);
    s.up_rounds = 7;
    Bbr3 cc(s);
    cc.on_end_acks(at(st.now), st.in_flight, false, 0);
    EXPECT_EQ(cc.phase(), st.to);
    if (st.to == Phase::ProbeDown && st.from != Phase::ProbeDown) {
      EXPECT_EQ(cc.state().cycle_stamp, at(st.now + 2500ms));
      EXPECT_EQ(cc.state().max_bw_prev, 1'000'000u);
      EXPECT_EQ(cc.state().max_bw_cur, 0u);
      EXPECT_EQ(cc.bdp(), 100000u);  // the estimate spans this and the previous cycle
    }
    if (st.to == Phase::ProbeRefill || st.to == Phase::ProbeUp) {
      EXPECT_EQ(cc.state().up_rounds, 0u);
    }
  }

  // ProbeUp lasts four rounds.
  Bbr3 up(bdp_100k(Phase::ProbeUp));
  for (int round = 1; round <= 3; ++round) {
    up.on_end_acks(at(round * 100ms), 0, false, 0);
    EXPECT_EQ(up.phase(), Phase::ProbeUp);
    EXPECT_EQ(up.state().up_rounds, static_cast<std::uint32_t>(round));
  }
  up.on_end_acks(at(400ms), 0, false, 0);
  EXPECT_EQ(up.phase(), Phase::ProbeDown);
}

TEST(Bbr3, WindowFollowsThePhaseGain) {
  struct Case { Phase phase; std::uint64_t window; };
  const Case cases[] = {{Phase::Startup, 277000}, {Phase::Drain, 100000},
                        {Phase::ProbeDown, 90000}, {Phase::ProbeUp, 125000},
                        {Phase::ProbeRtt, 50000}};
  for (const Case c : cases) {
    SCOPED_TRACE(bbr3_phase_name(c.phase));
    Bbr3State s = bdp_100k(c.phase);
    s.cwnd = 60000;
    Bbr3 cc(s);
    // The window grows toward the target by at most the acknowledged bytes...
    cc.on_ack(at(1s), at(900ms), 1200, false, rtt_of(100ms));
    EXPECT_EQ(cc.window(), std::min<std::uint64_t>(61200, c.window));
    // ...and drops to it at once.
    Bbr3State big = s;
    big.cwnd = 1'000'000;
    Bbr3 high(big);
    high.on_ack(at(1s), at(900ms), 1200, false, rtt_of(100ms));
    EXPECT_EQ(high.window(), c.window);
  }
}

TEST(Bbr3, MinRttProbe) {
  struct Case { CcDuration min_rtt; CcDuration length; };
  for (const Case c : {Case{30ms, 200ms}, Case{300ms, 300ms}}) {
    SCOPED_TRACE(c.min_rtt.count());
    Bbr3State s;
    s.mtu = 1200;
    s.phase = Phase::ProbeCruise;
    s.min_rtt = c.min_rtt;
    s.min_rtt_stamp = at(0s);
    s.max_bw_cur = 1'000'000;
    const std::uint64_t bdp = std::chrono::duration_cast<std::chrono::milliseconds>(c.min_rtt).count() * 1000;
    s.cwnd = bdp;
    Bbr3 cc(s);
    const RttEstimator rtt = rtt_of(c.min_rtt);  // no lower sample

    cc.on_ack(at(5s), at(5s), 1200, false, rtt);  // exactly 5 s old: not yet
    EXPECT_EQ(cc.phase(), Phase::ProbeCruise);
    cc.on_ack(at(5s + 1ns), at(5s), 1200, false, rtt);
    EXPECT_EQ(cc.phase(), Phase::ProbeRtt);
    EXPECT_EQ(cc.state().probe_rtt_done, at(5s + 1ns + c.length));
    EXPECT_EQ(cc.window(), bdp);  // the window drops at the next acknowledgement
    cc.on_ack(at(5s + 2ns), at(5s), 1200, false, rtt);
    EXPECT_EQ(cc.window(), bdp / 2);

    // The probe ends only at a round end at or after its end time.
    cc.on_end_acks(at(5s + c.length), 0, false, 0);
    EXPECT_EQ(cc.phase(), Phase::ProbeRtt);
    cc.on_ack(at(5s + c.length + 2ns), at(5s), 1200, false, rtt);
    cc.on_end_acks(at(5s + c.length + 2ns), 0, false, 0);
    EXPECT_EQ(cc.phase(), Phase::ProbeDown);
    EXPECT_FALSE(cc.state().probe_rtt_done);
    EXPECT_EQ(cc.state().min_rtt_stamp, at(5s + c.length + 2ns));
  }

  // A lower RTT sample refreshes the stamp and postpones the probe.
  Bbr3State s = bdp_100k(Phase::ProbeCruise);
  Bbr3 cc(s);
  cc.on_ack(at(4s), at(4s), 1200, false, rtt_of(90ms));
  cc.on_ack(at(8s), at(8s), 1200, false, rtt_of(90ms));
  EXPECT_EQ(cc.phase(), Phase::ProbeCruise);
  EXPECT_EQ(cc.state().min_rtt, 90ms);
  // Floor: in ProbeRtt, half a tiny BDP is still at least 4 × MTU.
  Bbr3State tiny = bdp_100k(Phase::ProbeRtt);
  tiny.max_bw_cur = 10'000;  // BDP 1000
  Bbr3 small(tiny);
  small.on_ack(at(1s), at(1s), 1200, false, rtt_of(100ms));
  EXPECT_EQ(small.window(), 4800u);
}

TEST(Bbr3, CloneIsIndependentAndConversionClamps) {
  Bbr3 cc(bdp_100k(Phase::ProbeCruise));
  const std::unique_ptr<CongestionController> copy = cc.clone();
  cc.on_congestion_event(at(1s), at(1s), true, 1200);
  ASSERT_NE(copy->as<Bbr3>(), nullptr);
  EXPECT_EQ(copy->as<Bbr3>()->phase(), Phase::ProbeCruise);
  EXPECT_EQ(cc.phase(), Phase::Startup);
  EXPECT_EQ(copy->window(), 200000u);

  EXPECT_EQ(Bbr3::to_u64(-1.0), 0u);
  EXPECT_EQ(Bbr3::to_u64(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(Bbr3::to_u64(1.999), 1u);
  EXPECT_EQ(Bbr3::to_u64(18446744073709551616.0), kMax);
  EXPECT_EQ(Bbr3::to_u64(std::numeric_limits<double>::infinity()), kMax);
}

// --- the controller on simulated paths ---

double secs(CcDuration d) { return std::chrono::duration<double>(d).count(); }

struct PathCase {
  const char* name;
  double bps;
  CcDuration rtt;
  double loss;
  double buffer_bdp;  // bottleneck buffer in BDPs
};

std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }

cc_sim::Scenario scenario_for(const PathCase& c) {
  cc_sim::Scenario sc;
  sc.path.bottleneck_bps = c.bps;
  sc.path.rtt = c.rtt;
  sc.path.loss = c.loss;
  sc.path.buffer_bytes = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(static_cast<double>(sc.path.bdp_bytes()) * c.buffer_bdp),
      8 * sc.path.mtu);
  // Long enough for two probing cycles and a min-RTT probe after the warm-up.
  const bool fast = c.bps >= 1e9;
  sc.duration = fast ? 6s : 10s;
  sc.measure_from = fast ? 2s : 3s;
  return sc;
}

class Bbr3Path : public ::testing::TestWithParam<PathCase> {};

TEST_P(Bbr3Path, ConvergesOnTheBottleneckWithoutAStandingQueue) {
  const PathCase& c = GetParam();
  const cc_sim::Scenario sc = scenario_for(c);
  Bbr3 cc(sc.path.mtu);
  const cc_sim::Report r = cc_sim::simulate(sc, cc);
  std::printf("[ figures  ] %-22s rate %.3f of bottleneck, queue delay mean %.4f max %.3f of RTT, "
              "estimate %.3f, lost %llu\n",
              c.name, r.rate_bps / c.bps, r.mean_queue_delay_s / secs(c.rtt),
              r.max_queue_delay_s / secs(c.rtt), static_cast<double>(cc.max_bw()) * 8 / c.bps,
              static_cast<unsigned long long>(r.declared_lost));
  EXPECT_NEAR(r.rate_bps / c.bps, 1.0, 0.10);
  EXPECT_LT(r.mean_queue_delay_s, 0.05 * secs(c.rtt));
  EXPECT_NEAR(static_cast<double>(cc.max_bw()) * 8 / c.bps, 1.0, 0.05);
  EXPECT_NEAR(static_cast<double>(cc.bdp().value_or(0)),
              static_cast<double>(sc.path.bdp_bytes()), 0.10 * sc.path.bdp_bytes());
  EXPECT_GE(cc.phase(), Phase::ProbeDown);
  EXPECT_EQ(r.persistent_congestion, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Bbr3Path,
    ::testing::Values(PathCase{"10M_50ms_clean_deep", 10e6, 50ms, 0.0, 4},
                      PathCase{"10M_50ms_clean_shallow", 10e6, 50ms, 0.0, 0.5},
                      PathCase{"10M_50ms_loss1_deep", 10e6, 50ms, 0.01, 4},
                      PathCase{"10M_50ms_loss1_shallow", 10e6, 50ms, 0.01, 0.5},
                      PathCase{"100M_20ms_clean_deep", 100e6, 20ms, 0.0, 4},
                      PathCase{"100M_20ms_clean_shallow", 100e6, 20ms, 0.0, 0.5},
                      PathCase{"100M_20ms_loss1_deep", 100e6, 20ms, 0.01, 4},
                      PathCase{"100M_20ms_loss1_shallow", 100e6, 20ms, 0.01, 0.5},
                      PathCase{"1G_1ms_clean_deep", 1e9, 1ms, 0.0, 4},
                      PathCase{"1G_1ms_clean_shallow", 1e9, 1ms, 0.0, 0.5},
                      PathCase{"1G_1ms_loss1_deep", 1e9, 1ms, 0.01, 4},
                      PathCase{"1G_1ms_loss1_shallow", 1e9, 1ms, 0.01, 0.5},
                      PathCase{"10M_50ms_loss5_deep", 10e6, 50ms, 0.05, 4},
                      PathCase{"10M_50ms_clean_tiny", 10e6, 50ms, 0.0, 0.1},
                      PathCase{"100M_20ms_loss1_tiny", 100e6, 20ms, 0.01, 0.1}),
    [](const auto& info) { return std::string(info.param.name); });

cc_sim::Scenario ten_megabit(CcDuration duration) {
  cc_sim::Scenario sc;
  sc.path.bottleneck_bps = 10e6;
  sc.path.rtt = 50ms;
  sc.path.buffer_bytes = 4 * sc.path.bdp_bytes();
  sc.duration = duration;
  sc.interval = 500ms;
  return sc;
}

TEST(Bbr3Sim, SameSeedSameRunOtherSeedOtherLosses) {
  cc_sim::Scenario sc = ten_megabit(4s);
  sc.path.loss = 0.01;
  Bbr3 a(1200), b(1200), c(1200);
  const cc_sim::Report ra = cc_sim::simulate(sc, a);
  const cc_sim::Report rb = cc_sim::simulate(sc, b);
  sc.path.seed = 2;
  const cc_sim::Report rc = cc_sim::simulate(sc, c);
  EXPECT_EQ(ra.interval_bps, rb.interval_bps);
  EXPECT_EQ(ra.declared_lost, rb.declared_lost);
  EXPECT_EQ(ra.packets_sent, rb.packets_sent);
  EXPECT_EQ(a.window(), b.window());
  EXPECT_NE(ra.random_drops, rc.random_drops);
}

TEST(Bbr3Sim, WalksThePhasesAndProbesTheMinRttEveryFiveSeconds) {
  cc_sim::Scenario sc = ten_megabit(12s);
  std::vector<std::pair<double, Phase>> trace{{0.0, Phase::Startup}};
  sc.observe = [&](CcDuration t, const CongestionController& c) {
    const Phase p = c.as<Bbr3>()->phase();
    if (p != trace.back().second) trace.emplace_back(secs(t), p);
  };
  Bbr3 cc(1200);
  cc_sim::simulate(sc, cc);

  ASSERT_GE(trace.size(), 8u);
  const Phase first[] = {Phase::Startup, Phase::Drain, Phase::ProbeDown, Phase::ProbeCruise,
                         Phase::ProbeRefill, Phase::ProbeUp, Phase::ProbeDown};
  for (std::size_t i = 0; i < std::size(first); ++i) {
    EXPECT_EQ(trace[i].second, first[i]) << i;
  }
  EXPECT_LT(trace[1].first, 1.0);                            // Startup is short
  EXPECT_NEAR(trace[4].first - trace[2].first, 2.5, 0.1);    // cruise until 2.5 s after ProbeDown
  EXPECT_NEAR(trace[5].first - trace[4].first, 0.05, 0.01);  // one round of refill
  EXPECT_NEAR(trace[6].first - trace[5].first, 0.2, 0.05);   // four rounds up

  std::vector<std::pair<double, double>> probes;  // start, length
  for (std::size_t i = 0; i + 1 < trace.size(); ++i) {
    if (trace[i].second == Phase::ProbeRtt) {
      probes.emplace_back(trace[i].first, trace[i + 1].first - trace[i].first);
      EXPECT_EQ(trace[i + 1].second, Phase::ProbeDown);
    }
  }
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_NEAR(probes[0].first, 5.0, 0.3);
  for (const auto& [start, length] : probes) EXPECT_NEAR(length, 0.2, 0.06);
  EXPECT_NEAR(probes[1].first - (probes[0].first + probes[0].second), 5.0, 0.1);
}

TEST(Bbr3Sim, OutageIsPersistentCongestionAndTheRateComesBack) {
  cc_sim::Scenario sc = ten_megabit(10s);
  sc.outage = cc_sim::Scenario::Outage{4s, 5s};
  // Persistent congestion drops the window to 4 × MTU and restarts Startup, which the same
  // batch's round end leaves for Drain at once: that round was nearly all losses.
  bool restarted = false;
  sc.observe = [&](CcDuration t, const CongestionController& c) {
    if (t > 4s && c.window() == 4800 && c.as<Bbr3>()->state().full_bw_count == 0) restarted = true;
  };
  Bbr3 cc(1200);
  const cc_sim::Report r = cc_sim::simulate(sc, cc);
  EXPECT_GE(r.persistent_congestion, 1u);
  EXPECT_TRUE(restarted);
  EXPECT_LT(r.mean_rate(4s, 5s), 1e5);
  EXPECT_NEAR(r.mean_rate(7s, 10s) / 10e6, 1.0, 0.10);
  EXPECT_NEAR(static_cast<double>(cc.max_bw()) * 8 / 10e6, 1.0, 0.05);
}

TEST(Bbr3Sim, MtuGrowthMidTransfer) {
  cc_sim::Scenario sc = ten_megabit(10s);
  sc.mtu_change = cc_sim::Scenario::MtuChange{3s, 1452};
  Bbr3 cc(1200);
  const cc_sim::Report r = cc_sim::simulate(sc, cc);
  EXPECT_EQ(cc.state().mtu, 1452u);
  EXPECT_EQ(cc.floor(), 5808u);
  EXPECT_NEAR(r.mean_rate(4s, 10s) / 10e6, 1.0, 0.10);
  EXPECT_LT(r.mean_queue_delay_s, 0.05 * 0.05);
}

TEST(Bbr3Sim, ApplicationLimitedSamplesDoNotRaiseTheEstimate) {
  cc_sim::Scenario sc = ten_megabit(10s);
  sc.app_rate_bps = 2e6;
  sc.app_limited_until = 4s;
  std::uint64_t estimate_while_limited = 0;
  sc.observe = [&](CcDuration t, const CongestionController& c) {
    if (t < 4s) estimate_while_limited = std::max(estimate_while_limited, *c.metrics().pacing_rate);
  };
  Bbr3 cc(1200);
  const cc_sim::Report r = cc_sim::simulate(sc, cc);
  EXPECT_GT(r.app_limited_acks, 100u);
  EXPECT_EQ(estimate_while_limited, 0u);
  EXPECT_NEAR(r.mean_rate(500ms, 4s) / 2e6, 1.0, 0.05);
  // Once the application offers more, the controller finds the bottleneck.
  EXPECT_NEAR(r.mean_rate(6s, 10s) / 10e6, 1.0, 0.10);
  EXPECT_NEAR(static_cast<double>(cc.max_bw()) * 8 / 10e6, 1.0, 0.05);
}

}  // namespace
}  // namespace nilvo::transport
