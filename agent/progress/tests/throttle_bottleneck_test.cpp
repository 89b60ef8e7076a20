#include "agent/progress/bandwidth_throttle.hpp"
#include "agent/progress/bottleneck.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nilvo::agent {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

TEST(Throttle, BucketArithmetic) {
  TransferProgress p;
  const auto t0 = Clock::now();
  EXPECT_EQ(throttle_try_acquire(p, 1ull << 50, t0), nanoseconds{0});  // unlimited
  set_bandwidth_limit(p, 1'000'000);
  const auto start = p.throttle->last;
  EXPECT_EQ(throttle_try_acquire(p, 0, start), nanoseconds{0});
  EXPECT_EQ(throttle_try_acquire(p, 1'000'000, start), nanoseconds{0});  // starts full
  auto wait = throttle_try_acquire(p, 1'000'000, start);
  EXPECT_NEAR(duration<double>(wait).count(), 1.0, 1e-6);

  // A request above one second's worth may accumulate up to its own size.
  set_bandwidth_limit(p, 1'000'000);
  wait = throttle_try_acquire(p, 3'000'000, p.throttle->last);
  EXPECT_NEAR(duration<double>(wait).count(), 2.0, 1e-6);
  EXPECT_EQ(throttle_try_acquire(p, 3'000'000, p.throttle->last + 2s), nanoseconds{0});
  EXPECT_NEAR(p.throttle->tokens, 0.0, 1e-3);

  // After ten idle seconds: a small request finds at most one second's worth...
  const auto later = p.throttle->last + 10s;
  EXPECT_EQ(throttle_try_acquire(p, 1'000, later), nanoseconds{0});
  EXPECT_NEAR(p.throttle->tokens, 999'000.0, 1e-3);
  // ...and a larger one up to its own size.
  set_bandwidth_limit(p, 1'000'000);
  EXPECT_EQ(throttle_try_acquire(p, 5'000'000, p.throttle->last + 10s), nanoseconds{0});

  set_bandwidth_limit(p, 0);
  EXPECT_FALSE(p.throttle);
  EXPECT_EQ(throttle_try_acquire(p, 5'000'000, Clock::now()), nanoseconds{0});
}

// A selection after a pause starts from an empty bucket: what it sends keeps to the rate from its
// first moment, instead of a second's worth of saved credit at once.
TEST(Throttle, RestartDropsTheCreditOfAPause) {
  TransferProgress p;
  const auto t0 = Clock::now();
  throttle_restart(p, t0);  // unlimited: nothing to restart
  EXPECT_FALSE(p.throttle);
  set_bandwidth_limit(p, 1'000'000);
  const auto start = p.throttle->last;
  throttle_restart(p, start + 30s);  // after a long pause
  EXPECT_NEAR(duration<double>(throttle_try_acquire(p, 250'000, start + 30s)).count(), 0.25, 1e-6);
  EXPECT_EQ(throttle_try_acquire(p, 250'000, start + 30s + 250ms), nanoseconds{0});
  EXPECT_DOUBLE_EQ(p.throttle->rate, 1'000'000.0);
}

TEST(Throttle, MbpsConversion) {
  EXPECT_EQ(mbps_to_bytes_per_sec(0), 0u);
  EXPECT_EQ(mbps_to_bytes_per_sec(-4), 0u);
  EXPECT_EQ(mbps_to_bytes_per_sec(std::nan("")), 0u);
  EXPECT_EQ(mbps_to_bytes_per_sec(8), 1'000'000u);
  EXPECT_EQ(mbps_to_bytes_per_sec(1e300), UINT64_MAX);
}

// Four senders share one 8 MB/s budget; over a short window their joint rate stays close to
// the cap.
TEST(Throttle, ConcurrentSendersKeepToTheCap) {
  runtime::Runtime rt(runtime::Runtime::Options{4});
  auto p = make_transfer_progress();
  constexpr std::uint64_t kRate = 8'000'000;
  set_bandwidth_limit(*p, kRate);
  std::atomic<std::uint64_t> sent{0};
  const auto start = Clock::now();
  const auto deadline = start + milliseconds(1200);
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto sender = [&]() -> boost::asio::awaitable<void> {
      while (Clock::now() < deadline) {
        co_await throttle_acquire(*p, 65'536);
        sent.fetch_add(65'536);
      }
    };
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<runtime::Task<void>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(runtime::spawn(ex, sender()));
    for (auto& t : tasks) co_await t.join();
  };
  rt.block_on(body());
  const double secs = duration<double>(Clock::now() - start).count();
  // The bucket starts full: one second's worth on top of the rate.
  const double expected = kRate + kRate * secs;
  EXPECT_NEAR(static_cast<double>(sent.load()), expected, expected * 0.1);
}

TEST(Throttle, LiftingTheLimitReleasesAWaiter) {
  runtime::Runtime rt(runtime::Runtime::Options{2});
  auto p = make_transfer_progress();
  set_bandwidth_limit(*p, 1'000'000);
  p->throttle->tokens = 0;
  std::thread lifter([&] {
    std::this_thread::sleep_for(50ms);
    set_bandwidth_limit(*p, 0);
  });
  const auto start = Clock::now();
  auto body = [&]() -> boost::asio::awaitable<void> {
    co_await throttle_acquire(*p, 200'000);      // sleeps ~0.2 s, then finds no bucket
    co_await throttle_acquire(*p, 1'000'000'000);  // unlimited: at once
  };
  rt.block_on(body());
  lifter.join();
  const double secs = duration<double>(Clock::now() - start).count();
  EXPECT_GT(secs, 0.15);
  EXPECT_LT(secs, 0.6);
}

struct Stages {
  std::uint64_t read_ns = 0, read_bytes = 0, codec_ns = 0, hash_ns = 0, compress_ns = 0;
  std::uint64_t net_ns = 0, net_bytes = 0, verify_ns = 0, write_ns = 0, write_bytes = 0;
  std::uint64_t peer = 0, moved = 256ull << 20;
};

std::optional<Bottleneck> classify(const Stages& s, double achieved, bool sender) {
  TransferProgress p;
  p.read_ns = s.read_ns;
  p.read_bytes = s.read_bytes;
  p.codec_ns = s.codec_ns;
  p.hash_ns = s.hash_ns;
  p.compress_ns = s.compress_ns;
  p.net_ns = s.net_ns;
  p.net_bytes = s.net_bytes;
  p.verify_ns = s.verify_ns;
  p.write_ns = s.write_ns;
  p.write_bytes = s.write_bytes;
  p.peer_write_bps = s.peer;
  p.done_bytes = s.moved + 1000;
  p.resumed_bytes = 1000;
  return classify_bottleneck(p, achieved, sender);
}

// ns for `bytes` at `mbps` megabytes per second.
std::uint64_t at(std::uint64_t bytes, double mbps) {
  return static_cast<std::uint64_t>(static_cast<double>(bytes) / (mbps * 1e6) * 1e9);
}

TEST(Bottleneck, SenderSide) {
  constexpr std::uint64_t B = 1'000'000'000;
  const double a = 95e6;
  Stages s;
  s.read_bytes = s.net_bytes = B;
  s.read_ns = at(B, 100);
  s.codec_ns = at(B, 500);
  s.net_ns = at(B, 400);
  EXPECT_EQ(classify(s, a, true), Bottleneck{BottleneckKind::source_disk});
  s.read_ns = at(B, 500);
  s.net_ns = at(B, 500);
  EXPECT_EQ(classify(s, a, true), std::nullopt);

  s.net_ns = at(B, 100);  // network slow, others fast
  EXPECT_EQ(classify(s, a, true), Bottleneck{BottleneckKind::network});
  s.peer = static_cast<std::uint64_t>(1.2 * a);
  EXPECT_EQ(classify(s, a, true), Bottleneck{BottleneckKind::receiver_side});
  s.peer = static_cast<std::uint64_t>(1.4 * a);
  EXPECT_EQ(classify(s, a, true), Bottleneck{BottleneckKind::network});

  // Too little moved, or no achieved rate.
  s.moved = (64ull << 20) - 1;
  EXPECT_EQ(classify(s, a, true), std::nullopt);
  s.moved = 64ull << 20;
  EXPECT_EQ(classify(s, 1.0, true), std::nullopt);
}

TEST(Bottleneck, SenderCpuSplit) {
  constexpr std::uint64_t B = 1'000'000'000;
  struct Case {
    std::uint64_t hash_ms, compress_ms, codec_ms;
    SenderCpuLoad load;
  };
  for (const Case& c : {Case{800, 100, 900, SenderCpuLoad::hashing},
                        Case{450, 450, 900, SenderCpuLoad::both},
                        Case{100, 700, 900, SenderCpuLoad::compression}}) {
    Stages s;
    s.read_bytes = s.net_bytes = B;
    s.read_ns = at(B, 1000);
    s.net_ns = at(B, 1000);
    s.codec_ns = c.codec_ms * 1'000'000 * 10;  // 10x the table's times keeps the stage slow
    s.hash_ns = c.hash_ms * 1'000'000 * 10;
    s.compress_ns = c.compress_ms * 1'000'000 * 10;
    auto got = classify(s, 95e6, true);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, BottleneckKind::sender_cpu);
    EXPECT_EQ(got->load, c.load) << c.hash_ms << "/" << c.compress_ms;
  }
}

TEST(Bottleneck, ReceiverSide) {
  constexpr std::uint64_t B = 1'000'000'000;
  const double a = 95e6;
  Stages s;
  s.write_bytes = B;
  EXPECT_EQ(classify(s, a, false), std::nullopt);  // nothing measured
  s.verify_ns = at(B, 500);
  EXPECT_EQ(classify(s, a, false), Bottleneck{BottleneckKind::sender_or_network});
  s.write_ns = at(B, 500);
  EXPECT_EQ(classify(s, a, false), Bottleneck{BottleneckKind::sender_or_network});
  s.write_ns = at(B, 100);
  EXPECT_EQ(classify(s, a, false), Bottleneck{BottleneckKind::dest_disk});
  s.write_ns = at(B, 500);
  s.verify_ns = at(B, 100);
  EXPECT_EQ(classify(s, a, false), Bottleneck{BottleneckKind::receiver_cpu});
  s.write_ns = at(B, 150);  // neither slow nor fast
  EXPECT_EQ(classify(s, a, false), std::nullopt);
  EXPECT_EQ(bottleneck_name(BottleneckKind::sender_or_network), "sender-or-network");
}

}  // namespace
}  // namespace nilvo::agent
