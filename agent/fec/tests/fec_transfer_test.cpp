// Whole transfers between a sender session and a receiver session in this process, with the
// real FEC sender lane plugged in: which files take the lane, that they arrive byte for byte
// although a share of every first sending is lost, and how an interrupted FEC file resumes.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/fec/fec_send.hpp"
#include "agent/fec/tests/support/lane_log.hpp"
#include "agent/recv/tests/support/env_guard.hpp"
#include "agent/recv/tests/support/two_peers.hpp"
#include "agent/sink/resume_journal.hpp"
#include "runtime/events.hpp"

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::LinkKind;

constexpr std::uint64_t kMiB = 1024 * 1024;

struct Captured {
  test::TransferOutcome out;
  std::string log;
};

Captured transfer(runtime::Runtime& rt, LinkKind kind, const fs::path& src, const fs::path& dst) {
  auto pair = test::make_pair(rt, kind);
  EXPECT_TRUE(pair) << pair.error();
  if (!pair) return {};
  test::TransferSetup setup{src, dst};
  setup.sender_options.fec_lane = fec_send;
  runtime::EventRecorder recorder;
  Captured c{test::run_transfer(rt, *pair, setup), {}};
  c.log = recorder.text();
  pair->reset();
  return c;
}

struct LaneCase {
  const char* name;
  LinkKind kind;
  const char* fec_env;  // NILVO_FEC
  bool lane_expected;
};

class FecTransferTest : public ::testing::TestWithParam<LaneCase> {
 protected:
  runtime::Runtime rt{runtime::Runtime::Options{4}};
};

// A file takes the FEC lane only over QUIC and only when the sender wants FEC; the others go
// over data streams. Every fifth datagram of a first sending is lost, so the lane has to ask
// for repairs; the files arrive whole either way.
TEST_P(FecTransferTest, FilesArriveWholeOnTheLaneOrOnStreams) {
  const auto& c = GetParam();
  EnvGuard fec("NILVO_FEC", c.fec_env);
  EnvGuard drop("NILVO_TEST_FEC_DROP_EVERY", "5");
  auto src = test::fresh_dir(std::string("src-") + c.name) / "offer";
  auto dst = test::fresh_dir(std::string("dst-") + c.name);
  test::write_file(src / "big.bin", 2 * 4 * kMiB + 70001, 0);  // 3 chunks, the last one short
  test::write_file(src / "one.bin", 1, 0);
  test::write_file(src / "empty.bin", 0, 0);

  auto got = transfer(rt, c.kind, src, dst);
  ASSERT_TRUE(got.out.receiver) << got.out.receiver.error() << "\n" << got.log;
  EXPECT_TRUE(got.out.sender) << got.out.sender.error();
  EXPECT_EQ(got.out.ready.size(), 3u);
  for (const char* name : {"big.bin", "one.bin", "empty.bin"}) {
    EXPECT_EQ(test::read_file(dst / "offer" / name), test::read_file(src / name)) << name;
  }
  auto sent = test::sender_lane_line(got.log, "offer/big.bin");
  auto received = test::receiver_lane_line(got.log, "offer/big.bin");
  if (!c.lane_expected) {
    EXPECT_FALSE(sent) << got.log;
    EXPECT_FALSE(received) << got.log;
    return;
  }
  ASSERT_TRUE(sent) << got.log;
  ASSERT_TRUE(received) << got.log;
  EXPECT_EQ(received->chunks, 3u);
  EXPECT_GE(received->nacks, 1u) << "a fifth of the symbols is lost: the lane must ask for repairs";
  EXPECT_GE(sent->nacks, 1u);
  EXPECT_GE(sent->repairs, 1u);
  // The empty file completes on the lane without a datagram.
  auto empty = test::receiver_lane_line(got.log, "offer/empty.bin");
  ASSERT_TRUE(empty) << got.log;
  EXPECT_EQ(empty->chunks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lanes, FecTransferTest,
                         ::testing::Values(LaneCase{"quic_fec", LinkKind::Quic, "1", true},
                                           LaneCase{"bonded_fec", LinkKind::Bonded, " on ", true},
                                           LaneCase{"https_fec", LinkKind::Https, "1", false},
                                           LaneCase{"quic_off", LinkKind::Quic, "off", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every datagram of every first sending is lost: no chunk gets a symbol but from the repairs it
// asks for, so the receiver must ask for chunks of which it heard nothing. The file arrives
// whole long before the no-datagram time-out.
TEST(FecLoss, ChunksWhoseEveryDatagramIsLostAreAskedForAndComplete) {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  EnvGuard fec("NILVO_FEC", "1");
  EnvGuard drop("NILVO_TEST_FEC_DROP_EVERY", "1");
  auto src = test::fresh_dir("all-lost-src") / "big.bin";
  auto dst = test::fresh_dir("all-lost-dst");
  test::write_file(src, 4 * 4 * kMiB + 3, 0);  // 5 chunks
  const auto started = std::chrono::steady_clock::now();
  auto got = transfer(rt, LinkKind::Quic, src, dst);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got.out.receiver) << got.out.receiver.error() << "\n" << got.log;
  EXPECT_TRUE(got.out.sender) << got.out.sender.error();
  EXPECT_EQ(test::read_file(dst / "big.bin"), test::read_file(src));
  EXPECT_LT(took, std::chrono::seconds(30)) << got.log;
  auto received = test::receiver_lane_line(got.log, "big.bin");
  ASSERT_TRUE(received) << got.log;
  EXPECT_EQ(received->chunks, 5u);
  EXPECT_GE(received->nacks, 1u);
}

TEST(FecResume, InterruptedLaneResumesOnlyTheMissingChunks) {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  EnvGuard fec("NILVO_FEC", "1");
  auto src = test::fresh_dir("resume-src") / "big.bin";
  auto dst = test::fresh_dir("resume-dst");
  test::write_file(src, 4 * 4 * kMiB + 3, 0);  // 5 chunks
  {
    EnvGuard stop("NILVO_TEST_STOP_AFTER_CHUNKS", "2");
    auto first = transfer(rt, LinkKind::Quic, src, dst);
    ASSERT_FALSE(first.out.receiver);
    EXPECT_EQ(first.out.receiver.error(), "test_interrupt: simulated interruption");
    ASSERT_FALSE(first.out.sender);
    EXPECT_NE(first.out.sender.error().find("simulated interruption"), std::string::npos) << first.out.sender.error();
    EXPECT_TRUE(fs::exists(dst / ("big.bin" + std::string(kJournalSuffix))));
    EXPECT_FALSE(fs::exists(dst / "big.bin"));
  }
  auto second = transfer(rt, LinkKind::Quic, src, dst);
  ASSERT_TRUE(second.out.receiver) << second.out.receiver.error() << "\n" << second.log;
  EXPECT_EQ(test::read_file(dst / "big.bin"), test::read_file(src));
  EXPECT_FALSE(fs::exists(dst / ("big.bin" + std::string(kJournalSuffix))));
  auto received = test::receiver_lane_line(second.log, "big.bin");
  ASSERT_TRUE(received) << second.log;
  EXPECT_EQ(received->chunks, 3u) << "the two chunks of the first attempt are not sent again";
}

}  // namespace
}  // namespace nilvo::agent
