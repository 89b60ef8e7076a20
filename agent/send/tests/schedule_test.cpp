#include "agent/send/schedule.hpp"

#include <gtest/gtest.h>

#include "agent/send/send_file.hpp"

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMiB = 1024 * 1024;

struct Fixture {
  explicit Fixture(std::int64_t chunks, std::vector<std::uint64_t> missing = {})
      : progress(make_transfer_progress()), table(new_subflow_table()) {
    if (missing.empty())
      for (std::int64_t i = 0; i < chunks; ++i) missing.push_back(static_cast<std::uint64_t>(i));
    s = std::make_shared<FileSchedule>(chunks * 4 * kMiB - 100, 4 * kMiB, chunks, table,
                                       std::move(missing), t0);
  }
  void set_rate(std::size_t slot, double rate, std::int64_t in_flight = 0) {
    std::lock_guard lock(table->mutex);
    table->at_locked(slot).rate = rate;
    table->at_locked(slot).in_flight = in_flight;
  }
  TimePoint t0 = SteadyClock::now();
  std::shared_ptr<TransferProgress> progress;
  SubflowTablePtr table;
  FileSchedulePtr s;
};

TEST(SendSchedule, PathWindow) {
  const double cs = 4.0 * kMiB;
  EXPECT_EQ(path_window(0, 0, cs), std::nullopt);
  EXPECT_EQ(path_window(1, 0, cs), 1);
  EXPECT_EQ(path_window(1, 1.0, cs), 1);
  EXPECT_EQ(path_window(1, 1e12, cs), 32);
  EXPECT_EQ(path_window(2, 10.0 * kMiB, cs), 8);  // ceil(3 * 10 / 4)
  EXPECT_EQ(stream_cap_for(4 * kMiB), 32u);
  EXPECT_EQ(stream_cap_for(16 * kMiB), 8u);
  EXPECT_EQ(stream_cap_for(64 * kMiB), 2u);
  EXPECT_EQ(stream_cap_for(256 * kMiB), 1u);
  EXPECT_EQ(stream_cap_for(0), 32u);
}

TEST(SendSchedule, UnmeasuredPathProbesOneChunkWhileWorkRemains) {
  Fixture f(10);
  const PathStreamCount on_control(f.table, 0);
  // Nothing measured anywhere, the file also on slot 0: an unmeasured path may take one chunk.
  EXPECT_TRUE(may_take_more(*f.s, *f.progress, 1));
  ASSERT_TRUE(claim_for_slot(*f.s, 1, 0, f.t0));
  EXPECT_FALSE(may_take_more(*f.s, *f.progress, 1));
  // A second claim on the unmeasured path is refused and the chunk goes back to the front.
  f.s->queue.items.pop_front();
  EXPECT_FALSE(claim_for_slot(*f.s, 1, 1, f.t0));
  EXPECT_EQ(f.s->queue.items.front(), 1u);

  // Another path measured at 100 MB/s: slot 3 (unmeasured) probes only while > 3 s of work.
  Fixture g(10);
  const PathStreamCount on_measured(g.table, 2);
  g.set_rate(2, 100e6, 1);
  ASSERT_TRUE(claim_for_slot(*g.s, 0, 9, g.t0));  // something in flight
  g.s->remaining_chunks = 100;                    // 400 MiB / 100 MB/s > 3 s
  EXPECT_TRUE(may_take_more(*g.s, *g.progress, 3));
  g.s->remaining_chunks = 10;                     // 40 MiB: 0.4 s
  EXPECT_FALSE(may_take_more(*g.s, *g.progress, 3));
  g.progress->total_bytes = 1000 * kMiB;          // the transfer still holds plenty
  EXPECT_TRUE(may_take_more(*g.s, *g.progress, 3));
}

// Every stream of the file on unmeasured paths (the second subflow bonded before the file, so
// its streams avoid the control subflow): a single probe would leave the file waiting for each
// chunk's acknowledgement. Such a path fills the largest window until it is measured, and goes
// back to one probe as soon as the file also has a stream on a path it can lean on.
TEST(SendSchedule, AnUnmeasuredPathCarryingTheWholeFileIsNotHeldToOneProbe) {
  struct Case {
    const char* what;
    std::vector<std::size_t> other_streams;  // slots of the file's other streams
    double rate_of_2;                        // measured rate of slot 2
    std::int64_t admitted;                   // chunks slot 1 takes before it is refused
  };
  const Case cases[] = {
      {"only unmeasured paths", {}, 0, kMaxPathWindow},
      {"another unmeasured path beside it", {2}, 0, kMaxPathWindow},
      {"slot 2 measured, but no stream of the file on it", {}, 100e6, kMaxPathWindow},
      {"a stream on the control subflow", {0}, 0, 1},
      {"a stream on a measured path", {2}, 100e6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(200);
    f.s->remaining_chunks = 200;
    if (c.rate_of_2 > 0) f.set_rate(2, c.rate_of_2);
    const PathStreamCount own(f.table, 1);
    std::vector<std::unique_ptr<PathStreamCount>> others;
    for (auto slot : c.other_streams) others.push_back(std::make_unique<PathStreamCount>(f.table, slot));
    std::int64_t admitted = 0;
    while (may_take_more(*f.s, *f.progress, 1)) {
      auto next = f.s->queue.pop_front();
      ASSERT_TRUE(next);
      if (!claim_for_slot(*f.s, 1, *next, f.t0)) break;
      ++admitted;
    }
    EXPECT_EQ(admitted, c.admitted);
  }

  // Measured, the path follows its own window again; a stream that ends is no longer counted.
  Fixture f(200);
  f.s->remaining_chunks = 200;
  {
    const PathStreamCount gone(f.table, 0);
  }
  const PathStreamCount own(f.table, 1);
  f.set_rate(1, 10.0 * kMiB, 8);  // window ceil(3 * 10 / 4) = 8
  EXPECT_FALSE(may_take_more(*f.s, *f.progress, 1));
  f.set_rate(1, 0, 1);
  EXPECT_TRUE(may_take_more(*f.s, *f.progress, 1));  // the slot-0 stream has ended
}

TEST(SendSchedule, EndGameStopsTheSlowPath) {
  Fixture f(1000);
  f.set_rate(1, 1e6);   // slow: 4 s per chunk
  f.set_rate(2, 1e9);
  f.s->remaining_chunks = 1000;  // 4 GiB at ~1 GB/s: 1 s per quarter... 0.25*4.19e9/1.001e9 ≈ 1.05 s
  EXPECT_FALSE(may_take_more(*f.s, *f.progress, 1));
  f.set_rate(1, 10e6);  // 0.42 s per chunk
  EXPECT_TRUE(may_take_more(*f.s, *f.progress, 1));
  EXPECT_TRUE(may_take_more(*f.s, *f.progress, 2));  // the fastest path is never held back
  EXPECT_TRUE(may_take_more(*f.s, *f.progress, 0));
}

TEST(SendSchedule, RecordAckCountsOnceAndMeasuresRates) {
  Fixture f(4);
  for (std::uint64_t i = 0; i < 3; ++i) {
    f.s->queue.items.pop_front();
    ASSERT_TRUE(claim_for_slot(*f.s, 0, i, f.t0));
  }
  record_ack(*f.s, *f.progress, 0, std::int64_t{1} << 50, f.t0 + 2s);
  EXPECT_EQ(f.s->remaining_chunks.load(), 3);
  EXPECT_EQ(f.progress->done_chunks.load(), 1u);
  EXPECT_EQ(f.progress->done_bytes.load(), static_cast<std::uint64_t>(4 * kMiB));
  EXPECT_EQ(f.progress->peer_write_bps.load(), std::uint64_t{1} << 40);
  // The window started rtt (2 s) back: the first sample is 4 MiB / 2 s.
  {
    std::lock_guard lock(f.table->mutex);
    EXPECT_NEAR(f.table->slots[0].rate, 2.0 * kMiB, 1.0);
    EXPECT_EQ(f.table->slots[0].in_flight, 2);
  }
  // Duplicate Ack and an Ack for a chunk not in flight change nothing but dwBps.
  record_ack(*f.s, *f.progress, 0, -5, f.t0 + 3s);
  record_ack(*f.s, *f.progress, 77, std::nullopt, f.t0 + 3s);
  record_ack(*f.s, *f.progress, -1, std::nullopt, f.t0 + 3s);
  EXPECT_EQ(f.s->remaining_chunks.load(), 3);
  EXPECT_EQ(f.progress->done_chunks.load(), 1u);
  EXPECT_EQ(f.progress->peer_write_bps.load(), 0u);
  // A second full chunk.
  record_ack(*f.s, *f.progress, 2, std::nullopt, f.t0 + 4s);
  EXPECT_EQ(f.progress->done_bytes.load(), static_cast<std::uint64_t>(4 * kMiB + 4 * kMiB));
  std::lock_guard lock(f.s->gap.mutex);
  EXPECT_TRUE(f.s->gap.has_gap);
  EXPECT_NEAR(f.s->gap.gap, 0.3 * 2.0 + 0.7 * 2.0, 1e-9);
}

TEST(SendSchedule, StallThresholdAndRescuePick) {
  Fixture f(8);
  EXPECT_EQ(stall_threshold(f.s->gap).count(), 12.0);
  f.s->gap.has_gap = true;
  f.s->gap.gap = 0.1;
  EXPECT_EQ(stall_threshold(f.s->gap).count(), 3.0);
  f.s->gap.gap = 10;
  EXPECT_EQ(stall_threshold(f.s->gap).count(), 6.0);

  // Holder slot 1 at 100 MB/s with 4 chunks in flight: stuck after 3 s; target slot 2.
  f.set_rate(1, 100e6, 4);
  f.set_rate(2, 50e6, 0);
  {
    std::lock_guard lock(f.s->inflight.mutex);
    f.s->inflight.items[5] = InflightChunk{f.t0, 1, false};
    f.s->inflight.items[6] = InflightChunk{f.t0 + 1s, 1, false};
  }
  EXPECT_FALSE(pick_rescue(*f.s, true, f.t0 + 2900ms));
  auto pick = pick_rescue(*f.s, true, f.t0 + 3100ms);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->chunk, 5u);  // the earlier one
  EXPECT_EQ(pick->target, 2u);
  EXPECT_TRUE(pick->holder_over_window == false);
  {
    std::lock_guard lock(f.table->mutex);
    EXPECT_TRUE(f.table->slots[2].rescue_busy);
  }
  // The busy target is not used again; slot 0 qualifies whatever its rate. Chunk 6 is stuck.
  pick = pick_rescue(*f.s, true, f.t0 + 4200ms);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->chunk, 6u);
  EXPECT_EQ(pick->target, 0u);

  // Without a stream tag only fallback duplicates happen (oldest over 3 s).
  Fixture g(8);
  {
    std::lock_guard lock(g.s->inflight.mutex);
    g.s->inflight.items[1] = InflightChunk{g.t0, 0, false};
  }
  EXPECT_FALSE(pick_rescue(*g.s, false, g.t0 + 3s));
  pick = pick_rescue(*g.s, false, g.t0 + 3001ms);
  ASSERT_TRUE(pick);
  EXPECT_FALSE(pick->target);
  EXPECT_EQ(pick->chunk, 1u);
  std::lock_guard lock(g.s->inflight.mutex);
  EXPECT_TRUE(g.s->inflight.items[1].resent);
}

TEST(SendSchedule, ReleaseClaimKeepsOrder) {
  Fixture f(4);
  auto a = *f.s->queue.pop_front();
  auto b = *f.s->queue.pop_front();
  ASSERT_TRUE(claim_for_slot(*f.s, 0, a, f.t0));
  ASSERT_TRUE(claim_for_slot(*f.s, 0, b, f.t0));
  release_claim(*f.s, a);
  release_claim(*f.s, b);  // prefetched chunk ends up in front of the current one
  EXPECT_EQ(f.s->queue.items.front(), b);
  EXPECT_EQ(f.s->queue.items[1], a);
  std::lock_guard lock(f.table->mutex);
  EXPECT_EQ(f.table->slots[0].in_flight, 0);
}

}  // namespace
}  // namespace nilvo::agent
