// The hosting road: joins the hub refuses are asked again after a growing wait (virtual time),
// the hub's unauthorized ends it, the rejoin count, the counters of its ticks, and a hosted
// transfer with nothing to host.
#include "agent/runner/host_road.hpp"
#include "agent/progress/bandwidth_throttle.hpp"

#include "agent/base/sas_gate.hpp"

#include "agent/runner/tests/support/run_until.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/tests/support/virtual_time.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <cmath>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The one-receiver road against a hub that answers every join with `error` after `held`; the
// road's reports and its joins, at the virtual time they came, until `refusals` refusals.
struct RefusingHub {
  runtime::testing::VirtualTime vt;
  std::vector<std::chrono::steady_clock::duration> joins;
  std::vector<std::pair<std::chrono::steady_clock::duration, HostEvent>> reports;

  RefusingHub(std::size_t refusals, std::string error, std::chrono::milliseconds held = 0ms) {
    auto [done_tx, done_rx] = runtime::channel<bool>(1);
    HostLoopInputs in;
    in.code = "ROOM";
    in.host = new_host_state();
    in.jitter = [] { return std::uint64_t{0}; };  // every wait is half its step
    in.connect = [this, error, held](ConnConfig, std::string, LinkCert) -> asio::awaitable<ConnectResult> {
      joins.push_back(vt.elapsed());
      auto holding = runtime::sleep_for(held);
      co_await std::move(holding);
      co_return std::unexpected(core::Failure::from_words(error));  // the hub's words
    };
    in.report = [this, refusals, tx = std::move(done_tx)](HostEvent e) mutable -> asio::awaitable<void> {
      reports.emplace_back(vt.elapsed(), std::move(e));
      if (refused().size() == refusals) (void)tx.try_send(true);
      co_return;
    };
    vt.rt.block_on(test::run_until(host_session_loop(std::move(in)), std::move(done_rx)));
  }

  std::vector<HostJoinRefused> refused() const {
    std::vector<HostJoinRefused> out;
    for (const auto& [at, e] : reports) {
      if (const auto* r = std::get_if<HostJoinRefused>(&e)) out.push_back(*r);
    }
    return out;
  }
};

// A hub that refuses the room is not asked again every second: the wait before each rejoin grows
// as the engine's retry back-off does, up to its cap, and the road waits what it reported.
TEST(HostRoad, RefusedJoinsBackOff) {
  RefusingHub hub(8, "signal: room refused");
  const auto refused = hub.refused();
  ASSERT_EQ(refused.size(), 8u);
  const std::chrono::milliseconds want[] = {500ms, 1s, 2s, 4s, 8s, 10s, 10s, 10s};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(refused[i].retry_in, want[i]) << i;
    EXPECT_EQ(refused[i].refusals, i + 1);
    EXPECT_EQ(refused[i].error, "signal: room refused");
    if (i + 1 < hub.joins.size()) {
      EXPECT_EQ(hub.joins[i + 1] - hub.joins[i], want[i]) << i;
    }
  }
  // The road's progress record comes first, then every round joins before it is refused.
  ASSERT_FALSE(hub.reports.empty());
  EXPECT_TRUE(std::holds_alternative<HostStarted>(hub.reports[0].second));
  EXPECT_TRUE(std::holds_alternative<HostJoining>(hub.reports[1].second));
  EXPECT_TRUE(std::holds_alternative<HostJoinRefused>(hub.reports[2].second));
  EXPECT_TRUE(std::holds_alternative<HostJoining>(hub.reports[3].second));
}

// A join that held the room (the peer never came) is no refusal in a row: the next wait is the
// first step again.
TEST(HostRoad, ALongWaitForThePeerStartsTheCountAgain) {
  RefusingHub hub(3, "timed out waiting for peer", 600s);
  for (const auto& r : hub.refused()) {
    EXPECT_EQ(r.retry_in, 500ms);
    EXPECT_EQ(r.refusals, 1u);
  }
}

// The hub refusing this client ends the road with its text: no refusal reported, no rejoin
// (every front end's send ends on it); a text that only looks alike is retried.
TEST(HostRoad, TheHubsUnauthorizedEndsTheRoad) {
  for (const std::string error : {"signal: unauthorized", "signal: client not authorized"}) {
    runtime::testing::VirtualTime vt;
    int joins = 0;
    std::vector<HostEvent> reports;
    HostLoopInputs in;
    in.code = "ROOM";
    in.host = new_host_state();
    in.jitter = [] { return std::uint64_t{0}; };
    in.connect = [&joins, error](ConnConfig, std::string, LinkCert) -> asio::awaitable<ConnectResult> {
      ++joins;
      co_return std::unexpected(core::Failure::from_words(error));  // the hub's words
    };
    in.report = [&reports](HostEvent e) -> asio::awaitable<void> {
      reports.push_back(std::move(e));
      co_return;
    };
    vt.rt.block_on(host_session_loop(std::move(in)));  // returns by itself
    EXPECT_EQ(joins, 1) << error;
    ASSERT_FALSE(reports.empty());
    const auto* ended = std::get_if<HostEnded>(&reports.back());
    ASSERT_NE(ended, nullptr) << error;
    EXPECT_EQ(ended->error, error);
    for (const auto& e : reports) EXPECT_FALSE(std::holds_alternative<HostJoinRefused>(e)) << error;
  }
  // An HTTP reason phrase's "Unauthorized" alone is a refusal like any other.
  RefusingHub retried(2, "signal: 401 Unauthorized");
  EXPECT_EQ(retried.refused().size(), 2u);
}

TEST(HostRoad, RejoinCount) {
  RejoinBackoff b(kHostRejoinPolicy, [] { return std::uint64_t{0}; });
  struct Step {
    std::chrono::steady_clock::duration held;  // none: a join that found its peer
    std::optional<std::chrono::milliseconds> wait;
    std::uint32_t refusals;
  } steps[] = {{0s, 500ms, 1},      {1s, 1s, 2},   {0s, 2s, 3},        {0s, std::nullopt, 0},
               {0s, 500ms, 1},      {20s, 500ms, 1}, {19s, 1s, 2},      {0s, 2s, 3}};
  for (const auto& s : steps) {
    if (s.wait) {
      EXPECT_EQ(b.refused(s.held), *s.wait);
    } else {
      b.joined();
    }
    EXPECT_EQ(b.refusals(), s.refusals);
  }
  // With the jitter the wait lies between half the step and the step.
  RejoinBackoff random(kHostRejoinPolicy, {});
  for (std::uint32_t n = 1; n <= 10; ++n) {
    const auto step = std::min<std::chrono::milliseconds>(1000ms * (1 << std::min<std::uint32_t>(n - 1, 20)), 20s);
    const auto wait = random.refused(0s);
    EXPECT_GE(wait, step / 2) << n;
    EXPECT_LE(wait, step) << n;
  }
}

// The counters of the ticks while a selection is sent, and once after it.
TEST(HostRoad, TickCounters) {
  const auto t0 = std::chrono::steady_clock::now();
  SessionLink link;
  auto p = make_transfer_progress();
  HostMeter meter(t0);
  EXPECT_FALSE(meter.tick(link, *p, t0)) << "nothing sent yet: nothing to tell";

  p->total_chunks = 4;
  p->done_chunks = 1;
  p->total_bytes = 4000;
  p->done_bytes = 1000;
  p->usage_bytes = 1000;
  p->peer_accepts_speedtest = true;
  link.relay_limited->store(true);
  progress_set_text(*p, "a.bin");
  auto s = meter.tick(link, *p, t0 + 1s);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->active);
  EXPECT_EQ(s->file_name, "a.bin");
  EXPECT_EQ(s->transfer_bytes, 1000);
  EXPECT_EQ(s->total_chunks, 4);
  EXPECT_DOUBLE_EQ(s->bytes_per_sec, 1000.0);
  EXPECT_EQ(s->elapsed_ms, 1000);
  EXPECT_TRUE(s->relay_limited);
  EXPECT_TRUE(s->peer_can_speedtest);
  p->done_bytes = 3000;
  p->usage_bytes = 3000;
  s = meter.tick(link, *p, t0 + 2s);
  EXPECT_DOUBLE_EQ(s->bytes_per_sec, 0.7 * 1000 + 0.3 * 1500) << "smoothed, over the ticks' window";
  EXPECT_EQ(s->elapsed_ms, 2000);
  // Under a cap the reading never shows more than the cap: the throttle holds it.
  set_bandwidth_limit(*p, 1200);
  p->usage_bytes = 9000;
  p->done_bytes = 3900;
  s = meter.tick(link, *p, t0 + 2500ms);
  EXPECT_DOUBLE_EQ(s->bytes_per_sec, 1200.0);
  set_bandwidth_limit(*p, 0);

  // The selection ended: one zeroed sample, then nothing; the next one's rate starts afresh, from
  // its own start (the pause is not counted), and a resumed file's held part is not counted.
  p->total_chunks = 0;
  s = meter.tick(link, *p, t0 + 3s);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->active);
  EXPECT_EQ(s->transfer_bytes, 0);
  EXPECT_TRUE(s->peer_can_speedtest);
  EXPECT_FALSE(meter.tick(link, *p, t0 + 4s));
  progress_reset(*p);
  p->total_chunks = 2;
  progress_add_resumed(*p, 1, 2000);
  progress_add_chunk(*p, 500);
  s = meter.tick(link, *p, t0 + 5s);
  EXPECT_EQ(s->transfer_bytes, 2500);
  EXPECT_DOUBLE_EQ(s->bytes_per_sec, 500.0) << "the 500 bytes sent since the resume, in one second";
  EXPECT_EQ(s->elapsed_ms, 3500) << "the time sending, not the 2 s between the selections";
}

// Each path's rate is smoothed as the link's is (a capped stream of 4 MiB chunks seen by
// quarter-second ticks reads its cap, not one chunk a tick), from the tick it was first seen,
// and never above the whole link's.
TEST(HostRoad, PathRatesAreSmoothedAndWithinTheWhole) {
  constexpr double kChunk = 4.0 * 1024 * 1024, kCap = 12.5e6;
  const auto t0 = std::chrono::steady_clock::now();
  PathMeter meter;
  double high = 0;
  for (int k = 1; k <= 80; ++k) {
    const double secs = 0.25 * k;
    const auto bytes = static_cast<std::uint64_t>(std::floor(secs * kCap / kChunk) * kChunk);
    const auto now = t0 + std::chrono::milliseconds(250 * k);
    // A second path joins at 10 s and carries nothing.
    std::vector<transport::SubflowEntry> paths{{"10.0.0.1", bytes}};
    if (k >= 40) paths.push_back({"direct-upgrade", 0});
    const auto rates = meter.sample(paths, now, kCap);
    ASSERT_EQ(rates.size(), paths.size());
    EXPECT_EQ(rates[0].name, "10.0.0.1");
    if (k > 24) high = std::max(high, rates[0].bytes_per_sec);
    if (k >= 40) {
      EXPECT_DOUBLE_EQ(rates[1].bytes_per_sec, 0.0);
    }
  }
  EXPECT_LE(high, kCap) << "one chunk a tick read 16.8 MB/s under a 12.5 MB/s cap";
  EXPECT_GT(high, 0.9 * kCap);
  const auto later = t0 + 21s;
  EXPECT_DOUBLE_EQ(meter.sample({{"10.0.0.1", 1u << 30}}, later, 5e6)[0].bytes_per_sec, 5e6) << "not above the whole";
}

// What a receiver took is told as it grows, also between selections; how its session ended.
TEST(HostRoad, DeliveredAndOutcome) {
  const auto t0 = std::chrono::steady_clock::now();
  SessionLink link;
  auto p = make_transfer_progress();
  SendTally tally;
  HostMeter meter(t0);
  EXPECT_FALSE(meter.tick(link, *p, t0, &tally));
  tally.files = 2;
  tally.bytes = 3000;
  tally.moved = 2000;
  tally.busy_ms = 500;
  auto s = meter.tick(link, *p, t0 + 250ms, &tally);
  ASSERT_TRUE(s) << "the receiver took more: told";
  EXPECT_EQ(s->delivered, (Delivered{2, 3000, 4000.0, false}));
  EXPECT_FALSE(meter.tick(link, *p, t0 + 500ms, &tally)) << "nothing new";

  using O = SendOutcome;
  const std::expected<void, std::string> ok{};
  const std::expected<void, std::string> lost = std::unexpected(std::string("the receiver went away"));
  const std::expected<void, std::string> dropped = std::unexpected(std::string("connection lost: timed out"));
  const std::expected<void, std::string> peer_error = std::unexpected(std::string("peer error: io_error: disk full"));
  const std::expected<void, std::string> refused = std::unexpected(sas_refusal_error(false));
  const std::expected<void, std::string> gone_asking = std::unexpected(peer_left_during_sas_error(false));
  const Delivered none{}, some{1, 10, 5.0, false}, part{1, 10, 5.0, false, 3}, asked{0, 0, 0, false, 2};
  struct Case {
    const std::expected<void, std::string>& sent;
    Delivered delivered;
    std::optional<std::string> reason;
    O want;
  } cases[] = {
      {ok, some, std::nullopt, O::delivered},
      {lost, some, std::nullopt, O::delivered},          // it took something before it went
      {lost, none, std::string(kSasNotConfirmedReason), O::sas_rejected},
      {ok, none, std::string("bye"), O::left},           // it ended its session without a file
      {lost, none, std::string("stopped by SIGINT"), O::left},
      {lost, none, std::nullopt, O::failed},
      {ok, part, std::nullopt, O::left},                 // 1 of the 3 it asked for
      {ok, asked, std::nullopt, O::left},
      {dropped, part, std::nullopt, O::vanished},        // no word: its program or network gone
      {dropped, none, std::string("transfer failed"), O::failed},  // it said why
      {peer_error, none, std::nullopt, O::failed},
      {refused, none, std::nullopt, O::code_refused},    // this side said the codes differ
      {gone_asking, none, std::nullopt, O::vanished},    // killed while this side compared the codes
      {gone_asking, none, std::string("stopped by SIGINT"), O::left},
  };
  for (const auto& c : cases) EXPECT_EQ(send_outcome(c.sent, c.delivered, c.reason), c.want) << c.reason.value_or("-");
  EXPECT_EQ(send_outcome_name(O::sas_rejected), "sasRejected");
  EXPECT_EQ(send_outcome_name(O::vanished), "vanished");
  EXPECT_EQ(receiver_left_error(none), "the receiver left without taking a file");
  EXPECT_EQ(receiver_left_error(part), "the receiver left after taking 1 of 3 file(s)");
}

// Paths that all fail leave nothing to host: their notices, then the road's end.
TEST(HostRoad, NothingToHost) {
  runtime::testing::VirtualTime vt;
  std::vector<HostEvent> reports;
  HostSessionInputs in;
  in.paths = {"/nonexistent/nilvo-host-road"};
  in.loop.host = new_host_state();
  in.loop.report = [&reports](HostEvent e) -> asio::awaitable<void> {
    reports.push_back(std::move(e));
    co_return;
  };
  vt.rt.block_on(run_host_session(std::move(in)));
  ASSERT_EQ(reports.size(), 2u);
  const auto* notices = std::get_if<HostNotices>(&reports[0]);
  ASSERT_TRUE(notices);
  ASSERT_EQ(notices->notices.size(), 1u);
  EXPECT_TRUE(notices->notices[0].starts_with("/nonexistent/nilvo-host-road: ")) << notices->notices[0];
  const auto* ended = std::get_if<HostEnded>(&reports[1]);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error, kAllEntriesSkipped);
}

}  // namespace
}  // namespace nilvo::agent
