// The FEC lanes on a lossy emulated wide-area path (two namespaces of our own joined by the link
// emulator, root only), under the default congestion controller and under BBR: the file arrives
// byte for byte, the symbols the path lost are made good by repairs the receiver asked for with
// FecNacks, and those requests do not pile up while the sender's datagrams queue behind a small
// congestion window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "agent/fec/fec_send.hpp"
#include "agent/fec/tests/support/lane_log.hpp"
#include "agent/fec/tests/support/lane_pair.hpp"
#include "agent/fec/tests/support/wan_link.hpp"
#include "agent/recv/tests/support/env_guard.hpp"
#include "agent/recv/tests/support/two_peers.hpp"
#include "runtime/events.hpp"

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kChunk = 4 * kMiB;
constexpr std::uint64_t kFileSize = 2 * kChunk + 4321;  // 3 chunks
constexpr std::uint64_t kSymbols = (kFileSize + 1023) / 1024;

struct WanCase {
  const char* cc;  // NILVO_CC; null: the default controller
  double loss;
};

std::string case_name(const WanCase& c) {
  return std::string(c.cc ? c.cc : "default") + "_loss" + std::to_string(static_cast<int>(c.loss * 100)) + "pct";
}

// Datagrams are congestion-controlled too: under random loss the default (loss-based)
// controller shrinks the window to a few packets (2% loss on this 20 ms path leaves well under
// 1 MB/s) and the sender's datagrams queue behind it for seconds; the receiver must then not
// ask again for repairs that are still on their way. BBR keeps the path full.
class FecWanTest : public ::testing::TestWithParam<WanCase> {
 protected:
  void SetUp() override {
    if (auto why = test::wan_unavailable()) GTEST_SKIP() << *why;
    if (auto why = test::wan_tool_broken()) FAIL() << *why;
    test::WanShape shape;
    shape.delay_ms = 10;
    shape.loss = GetParam().loss;
    auto path = test::WanPath::up(shape);
    ASSERT_TRUE(path) << path.error();
    path_ = std::move(*path);
  }

  EnvGuard cc_{"NILVO_CC", GetParam().cc};
  EnvGuard drop_{"NILVO_TEST_FEC_DROP_EVERY", nullptr};  // only the path loses symbols
  std::unique_ptr<test::WanPath> path_;
};

// Runs `work` with standard error captured into `log`; `secs` is the time it took.
template <class Work>
auto run_captured(Work&& work, std::string& log, double& secs) {
  runtime::EventRecorder recorder;
  const auto t0 = std::chrono::steady_clock::now();
  auto out = work();
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  log = recorder.text();
  return out;
}

// Requests stay below the file's own symbol count, not a multiple of it. (An ask covers Z times
// the shortest block's shortfall and is spread over every block, so a round can ask several
// hundred symbols per chunk at 2% loss.)
// At 5% loss under load a receiver may well ask for more than half the symbols again; a pile-up
// asks for several times them.
void expect_no_pile_up(std::uint64_t asked, std::uint64_t repairs, const std::string& log) {
  EXPECT_LT(asked, kSymbols) << log;
  EXPECT_LT(repairs, kSymbols) << log;
}

// The two lanes alone, as the sender and receiver sessions run them.
TEST_P(FecWanTest, LanesCompleteWithoutPilingUpRequests) {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  auto pair = path_->quic_link_pair(rt);
  ASSERT_TRUE(pair) << pair.error();
  auto dir = test::fresh_dir("wan-lanes-" + case_name(GetParam()));
  testing::LaneRun r;
  r.source = dir / "src.bin";
  r.destination = dir / "lossy.bin";
  test::write_file(r.source, kFileSize, 0);
  r.manifest.name = "lossy.bin";
  r.manifest.size = static_cast<std::int64_t>(kFileSize);
  r.manifest.chunk_size = static_cast<std::int64_t>(kChunk);
  r.manifest.chunk_count = static_cast<std::int64_t>((kFileSize + kChunk - 1) / kChunk);
  r.nonce = {7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  r.options.repairs = fec_repair_count(kChunk, std::nullopt);
  r.workers = 4;
  r.timeout_secs = 90;

  std::string log;
  double secs = 0;
  auto got = run_captured([&] { return testing::run_lanes(rt, *pair, r); }, log, secs);
  pair->reset();
  std::printf("lanes, %s: %.1f s, %llu FecNack(s) asking %llu symbol(s)\n", case_name(GetParam()).c_str(), secs,
              static_cast<unsigned long long>(got.counters->nacks.load()),
              static_cast<unsigned long long>(got.counters->asked.load()));

  EXPECT_FALSE(got.failure) << got.failure->message << "\n" << log;
  ASSERT_TRUE(got.complete) << log;
  EXPECT_EQ(test::read_file(r.destination.string() + ".part"), test::read_file(r.source));
  auto sent = test::sender_lane_line(log, "lossy.bin");
  ASSERT_TRUE(sent) << log;
  EXPECT_GE(got.counters->nacks.load(), 1u);
  EXPECT_GE(sent->repairs, 1u) << log;
  expect_no_pile_up(got.counters->asked.load(), sent->repairs, log);
}

// A whole transfer between a sender and a receiver session with the lane plugged in.
TEST_P(FecWanTest, FileCompletesWithRepairsAskedFor) {
  EnvGuard fec("NILVO_FEC", "1");
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  auto pair = path_->quic_link_pair(rt);
  ASSERT_TRUE(pair) << pair.error();
  const std::string tag = case_name(GetParam());
  auto src = test::fresh_dir("wan-src-" + tag) / "lossy.bin";
  auto dst = test::fresh_dir("wan-dst-" + tag);
  test::write_file(src, kFileSize, 0);

  test::TransferSetup setup{src, dst};
  setup.sender_options.fec_lane = fec_send;
  setup.limit = std::chrono::seconds(200);
  std::string log;
  double secs = 0;
  auto out = run_captured([&] { return test::run_transfer(rt, *pair, setup); }, log, secs);
  pair->reset();
  std::printf("sessions, %s: %.1f s\n", tag.c_str(), secs);

  ASSERT_TRUE(out.receiver) << out.receiver.error() << "\n" << log;
  EXPECT_TRUE(out.sender) << out.sender.error();
  EXPECT_EQ(test::read_file(dst / "lossy.bin"), test::read_file(src));
  auto received = test::receiver_lane_line(log, "lossy.bin");
  auto sent = test::sender_lane_line(log, "lossy.bin");
  ASSERT_TRUE(received) << log;
  ASSERT_TRUE(sent) << log;
  EXPECT_EQ(received->chunks, 3u);
  EXPECT_GE(received->nacks, 1u) << log;
  EXPECT_GE(sent->nacks, 1u) << log;
  EXPECT_GE(sent->repairs, 1u) << log;
  expect_no_pile_up(received->asked, sent->repairs, log);
}

INSTANTIATE_TEST_SUITE_P(Path, FecWanTest,
                         ::testing::Values(WanCase{nullptr, 0.02}, WanCase{"bbr", 0.02}, WanCase{"bbr", 0.05}),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace nilvo::agent
