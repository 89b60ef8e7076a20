// The receiving road: its reconnecting loop in virtual time (transient failures backed off up to
// the attempt limit, others ending it at once) and what its ticks show.
#include "agent/runner/receive_road.hpp"

#include "agent/base/sas_gate.hpp"
#include "agent/runner/receiver_run.hpp"
#include "agent/sink/sink.hpp"
#include "runtime/task.hpp"
#include "runtime/tests/support/virtual_time.hpp"
#include "transport/testing/memory_link.hpp"

#include <boost/asio/this_coro.hpp>

#include <filesystem>

#include <gtest/gtest.h>

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;

// The road with a connector that always fails with `error`, in virtual time.
struct FailingRoad {
  std::vector<ConnectionEvent> events;
  std::expected<void, std::string> result;
  std::chrono::steady_clock::duration took{};

  explicit FailingRoad(std::string error) {
    runtime::testing::VirtualTime vt;
    auto channels = join_channels();
    ReceiveRoadInputs in;
    in.reconnect.config.peer_wait = std::chrono::milliseconds(600000);
    in.reconnect.code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    in.reconnect.events = [this](const ConnectionEvent& ev) { events.push_back(ev); };
    in.reconnect.connect = [error](ConnConfig, std::optional<LastRoute>, std::optional<std::string>)
        -> boost::asio::awaitable<ConnectResult> { co_return std::unexpected(core::Failure::from_words(error)); };
    in.requests = std::move(channels.request_rx);
    in.pauses = std::move(channels.pause_rx);
    result = vt.rt.block_on(receive_with_reconnect(std::move(in)));
    took = vt.elapsed();
  }
  std::vector<ConnectionLost> losses() const {
    std::vector<ConnectionLost> out;
    for (const auto& ev : events) {
      if (auto* l = std::get_if<ConnectionLost>(&ev)) out.push_back(*l);
    }
    return out;
  }
};

TEST(ReceiveRoad, TransientFailuresBackOffUpToTwelveAttempts) {
  FailingRoad road("connection lost");
  ASSERT_FALSE(road.result);
  EXPECT_EQ(road.result.error(), "connection lost");
  const auto losses = road.losses();
  ASSERT_EQ(losses.size(), 11u);
  std::chrono::milliseconds total{0};
  for (std::size_t i = 0; i < losses.size(); ++i) {
    const auto n = losses[i].attempt;
    EXPECT_EQ(n, i + 1);
    const auto cap = std::chrono::milliseconds(std::min<std::int64_t>(1000LL << std::min<std::uint32_t>(n - 1, 20), 20000));
    EXPECT_GE(losses[i].retry_in, cap / 2) << n;
    EXPECT_LE(losses[i].retry_in, cap) << n;
    total += losses[i].retry_in;
  }
  EXPECT_GE(road.took, total);
  EXPECT_LT(road.took, total + 1s);
}

TEST(ReceiveRoad, NonTransientFailureEndsAtOnce) {
  FailingRoad road("version mismatch: peer speaks 3");
  ASSERT_FALSE(road.result);
  EXPECT_TRUE(road.losses().empty());
  EXPECT_EQ(road.events.size(), 1u);  // the one Connecting
}

// The first link breaks inside the catalog; the sender met again on the reconnect never opens its
// control stream (its program stuck): the road ends once the reconnected link's catalog wait has
// passed, with a text that is not retried.
TEST(ReceiveRoad, AReconnectedSenderWithoutACatalogEndsTheRoad) {
  reset_sas_gate_for_tests();
  set_sas_confirm_mode(SecurityProfile::Simple);
  runtime::testing::VirtualTime vt;
  auto channels = join_channels();
  const auto dir = std::filesystem::temp_directory_path() / "nilvo-road-no-catalog";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  int attempts = 0;
  std::vector<std::shared_ptr<transport::Link>> peers;
  ReceiveRoadInputs in;
  in.reconnect.config.peer_wait = std::chrono::milliseconds(600000);
  in.reconnect.code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  in.reconnect.connect = [&](ConnConfig, std::optional<LastRoute>,
                             std::optional<std::string>) -> boost::asio::awaitable<ConnectResult> {
    auto [a, b] = transport::testing::memory_link_pair();
    peers.push_back(b);
    if (++attempts == 1) {
      runtime::spawn_detached(co_await boost::asio::this_coro::executor,
                              [](std::shared_ptr<transport::Link> peer) -> boost::asio::awaitable<void> {
                                auto control = co_await peer->open_bi();
                                if (!control) co_return;
                                const std::uint8_t head[] = {6, 0, 0};  // a Catalog frame cut short
                                (void)co_await control->writer->write(head);
                                (void)co_await control->writer->finish();
                              }(b));
    }
    SessionLink s;
    s.link = a;
    s.sas = "2222";
    s.transport = 1;
    s.peer_fingerprint = std::string(64, 'd');
    co_return s;
  };
  in.sink = FolderSink::make(dir);
  in.requests = std::move(channels.request_rx);
  in.pauses = std::move(channels.pause_rx);
  auto result = vt.rt.block_on(receive_with_reconnect(std::move(in)));
  const auto took = vt.elapsed();
  reset_sas_gate_for_tests();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the sender sent no catalog within 30 s");
  EXPECT_EQ(attempts, 2);
  EXPECT_GE(took, kReconnectCatalogWait);
  EXPECT_LT(took, kReconnectCatalogWait + 5s);
  std::filesystem::remove_all(dir);
}

TEST(ReceiveRoad, JoinChannelsHold64RequestsAnd8Pauses) {
  auto channels = join_channels();
  for (std::size_t i = 0; i < kJoinRequestCapacity; ++i) EXPECT_TRUE(channels.requests.try_send({i})) << i;
  EXPECT_FALSE(channels.requests.try_send({99}));
  for (std::size_t i = 0; i < kJoinPauseCapacity; ++i) EXPECT_TRUE(channels.pauses.try_send({})) << i;
  EXPECT_FALSE(channels.pauses.try_send({}));
}

// The ticks: counters and smoothed rate while files move, a speed test's bytes while it runs, its
// result once, and the notices taken each time.
TEST(ReceiveRoad, Ticks) {
  const auto t0 = std::chrono::steady_clock::now();
  auto p = make_transfer_progress();
  ReceiveMeter meter(t0);
  auto t = meter.tick(*p, t0);
  EXPECT_FALSE(t.sample) << "nothing to show before anything moves";

  progress_add_names(*p, {"skipped a"});
  p->total_chunks = 2;
  p->done_chunks = 1;
  p->total_bytes = 2000;
  p->done_bytes = 500;
  p->usage_bytes = 1000;
  progress_set_text(*p, "a.bin");
  t = meter.tick(*p, t0 + 250ms);
  EXPECT_EQ(t.notices, std::vector<std::string>{"skipped a"});
  ASSERT_TRUE(t.sample);
  EXPECT_DOUBLE_EQ(t.sample->bytes_per_sec, 0.0) << "no reading before a full second";
  t = meter.tick(*p, t0 + 1s);
  EXPECT_TRUE(t.notices.empty()) << "notices are taken once";
  ASSERT_TRUE(t.sample);
  EXPECT_EQ(t.sample->kind, ReceiveSample::Kind::Downloading);
  EXPECT_EQ(t.sample->file_name, "a.bin");
  EXPECT_EQ(t.sample->transfer_bytes, 500);
  EXPECT_EQ(t.sample->done_chunks, 1);
  EXPECT_DOUBLE_EQ(t.sample->bytes_per_sec, 1000.0);
  EXPECT_EQ(t.sample->elapsed_ms, 1000);
  // Without a link (the sender gone, waited for) the clock of the transfer stands still.
  EXPECT_EQ(meter.tick(*p, t0 + 1500ms, nullptr, false).sample->elapsed_ms, 1000);
  EXPECT_EQ(meter.tick(*p, t0 + 1750ms).sample->elapsed_ms, 1250);

  // A speed test runs, then tells its result once.
  p->total_chunks = 0;
  p->speedtest_active = true;
  p->total_bytes = 8000;
  p->done_bytes = 4000;
  t = meter.tick(*p, t0 + 2s);
  ASSERT_TRUE(t.sample);
  EXPECT_EQ(t.sample->kind, ReceiveSample::Kind::SpeedTest);
  EXPECT_EQ(t.sample->transfer_bytes, 4000);
  p->speedtest_active = false;
  p->speedtest_bps = 123456;
  t = meter.tick(*p, t0 + 3s);
  ASSERT_TRUE(t.sample);
  EXPECT_EQ(t.sample->kind, ReceiveSample::Kind::SpeedTestResult);
  EXPECT_DOUBLE_EQ(t.sample->bytes_per_sec, 123456.0);
  EXPECT_FALSE(meter.tick(*p, t0 + 4s).sample) << "the result is told once";
}

// The rate counts what came over the link: a resumed file's held bytes jump the record's done
// bytes at once, not the rate; the file being received, the whole of what was asked for, and how
// long nothing came are told with each tick.
TEST(ReceiveRoad, TicksOfAResumedQueue) {
  const auto t0 = std::chrono::steady_clock::now();
  auto p = make_transfer_progress();
  p->usage_bytes = 7000;  // moved on an earlier link
  ReceiveBoard board;
  board.catalog({{"a", "", 0, 1000}, {"b", "", 1, 4000}, {"c", "", 2, 10}});
  board.request({1, 0});
  ReceiveMeter meter(t0, p->usage_bytes.load());
  // File 1 resumes with 3000 of its 4000 bytes held; 250 ms later 500 more came.
  p->total_chunks = 4;
  p->total_bytes = 4000;
  p->current_index = 2;
  progress_add_resumed(*p, 3, 3000);
  progress_add_chunk(*p, 500);
  // They arrived at 1 s (the record keeps when a chunk last arrived).
  p->usage_at_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds((t0 + 1s).time_since_epoch()).count());
  auto t = meter.tick(*p, t0 + 1s, &board);
  ASSERT_TRUE(t.sample);
  EXPECT_DOUBLE_EQ(t.sample->bytes_per_sec, 500.0) << "500 bytes in a second, not the 3000 held";
  EXPECT_EQ(t.sample->resumed_bytes, 3000);
  EXPECT_EQ(t.sample->file_index, 1u);
  EXPECT_EQ(t.sample->totals, (BoardTotals{2, 0, 5000, 3500, true}));
  EXPECT_EQ(t.sample->stalled_ms, 0);
  EXPECT_EQ(board.files()[1].state, BoardState::receiving);
  // Between the two queued files nothing is received, but the queue still moves: the rate goes
  // on, and the silence is counted.
  board.ready(1, 4000, 2000);
  progress_reset(*p);
  t = meter.tick(*p, t0 + 1250ms, &board);
  ASSERT_TRUE(t.sample);
  EXPECT_EQ(t.sample->kind, ReceiveSample::Kind::Downloading);
  EXPECT_FALSE(t.sample->file_index);
  EXPECT_EQ(t.sample->totals, (BoardTotals{2, 1, 5000, 4000, true}));
  EXPECT_GT(t.sample->bytes_per_sec, 0.0);
  t = meter.tick(*p, t0 + 4250ms, &board);
  EXPECT_EQ(t.sample->stalled_ms, 3250);
  // Everything received: nothing to show.
  board.ready(0, 1000, 500);
  EXPECT_FALSE(meter.tick(*p, t0 + 5s, &board).sample);
}

}  // namespace
}  // namespace nilvo::agent
