/*
 * Covers three parts of sending without a real peer. decide_file is checked as a plain function
 * from inputs to a per-file plan, unstranded is checked for the executor it returns, and host_send
 * is run to its end with a connect function that fails, to see what it logs and registers.
 */
#include <gtest/gtest.h>

#include "runtime/executor.hpp"
#include "agent/send/host_send.hpp"
#include "agent/send/send_file.hpp"
#include "core/tag.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;

// The baseline meets every condition for FEC, given suitable arguments to decide_file, so a test
// can change one input and see that input alone turn it off.
SendFileInputs inputs(std::int64_t chunk_size, std::int64_t chunks) {
  SendFileInputs in;
  in.manifest.name = "f";
  in.manifest.chunk_size = chunk_size;
  in.manifest.chunk_count = chunks;
  in.manifest.size = chunk_size * chunks;
  in.streams_per_subflow = 8;
  in.peer_cv = true;
  in.fec_wanted = true;
  // The stub finishes at once; the decision tests need only its presence, since a null lane rules
  // FEC out.
  in.fec_lane = [](FecSendArgs) -> asio::awaitable<SendResult> { co_return SendResult{}; };
  in.codec = Codec::Zstd;
  return in;
}

TEST(SendFileDecisions, CvFecAndStreams) {
  constexpr std::int64_t k4 = 4 * 1024 * 1024;
  auto d = decide_file(inputs(k4, 10), true, 1053, 1);
  EXPECT_TRUE(d.cv);
  EXPECT_TRUE(d.fec);
  EXPECT_EQ(d.codec, Codec::None);  // an FEC file is never compressed
  EXPECT_FALSE(d.cv_layer);
  EXPECT_EQ(d.total_streams, 8u);
  // The boundary is exact: 1053 allows FEC, while 1052 or no value at all does not.
  EXPECT_FALSE(decide_file(inputs(k4, 10), true, 1052, 1).fec);
  EXPECT_FALSE(decide_file(inputs(k4, 10), true, std::nullopt, 1).fec);
  EXPECT_FALSE(decide_file(inputs(k4, 10), false, 1500, 1).fec);  // no nonce
  EXPECT_FALSE(decide_file(inputs(k4 + 1, 10), true, 1500, 1).fec);
  auto no_lane = inputs(k4, 10);
  no_lane.fec_lane = nullptr;  // a build without the lane never announces FEC
  EXPECT_FALSE(decide_file(no_lane, true, 1500, 1).fec);
  // Only a file that really uses FEC loses its codec; wanting FEC without getting it leaves Zstd
  // in place.
  EXPECT_EQ(decide_file(no_lane, true, 1500, 1).codec, Codec::Zstd);

  EXPECT_FALSE(decide_file(inputs(1024, 1), false, std::nullopt, 1).cv);
  EXPECT_TRUE(decide_file(inputs(1024, 2), false, std::nullopt, 1).cv);
  // Two chunks are enough at 1024 bytes but not at 3000, so the chunk size matters as well as the
  // count.
  EXPECT_FALSE(decide_file(inputs(3000, 2), false, std::nullopt, 1).cv);

  // 64 MiB chunks over 4 subflows x 8 streams use 2 streams; 4 MiB chunks use 32, and never
  // more streams than the file has chunks (an empty file still gets one).
  EXPECT_EQ(decide_file(inputs(64 << 20, 3), false, std::nullopt, 4).total_streams, 2u);
  EXPECT_EQ(decide_file(inputs(k4, 100), false, std::nullopt, 4).total_streams, 32u);
  EXPECT_EQ(decide_file(inputs(k4, 3), false, std::nullopt, 4).total_streams, 3u);
  EXPECT_EQ(decide_file(inputs(k4, 1), false, std::nullopt, 2).total_streams, 1u);
  EXPECT_EQ(decide_file(inputs(k4, 0), false, std::nullopt, 1).total_streams, 1u);
  // Zero subflows still yield one lane, so the file is not left without any.
  EXPECT_EQ(decide_file(inputs(k4, 3), false, std::nullopt, 0).file_lanes, 1u);

  auto layered = inputs(k4, 3);
  layered.fec_wanted = false;
  // The layer needs one chaining value per chunk: three values for three chunks enable it, two
  // leave it off.
  layered.chaining_values = std::make_shared<std::vector<Hash32>>(3);
  EXPECT_TRUE(decide_file(layered, true, std::nullopt, 1).cv_layer);
  layered.chaining_values = std::make_shared<std::vector<Hash32>>(2);
  EXPECT_FALSE(decide_file(layered, true, std::nullopt, 1).cv_layer);
}

TEST(SendExecutor, ChildTasksStartFromTheRuntimeNotTheParentsStrand) {
  asio::io_context io;
  asio::any_io_executor inner = asio::make_strand(io.get_executor());
  asio::any_io_executor outer = asio::make_strand(inner);
  auto base = runtime::unstranded(outer);
  // target returns null unless the held type matches exactly, so a non-null result proves that
  // both nested strands were peeled off, not just the outer one.
  EXPECT_NE(base.target<asio::io_context::executor_type>(), nullptr);
  EXPECT_NE(runtime::unstranded(io.get_executor()).target<asio::io_context::executor_type>(), nullptr);
}

TEST(SendFanout, FailedConnectLogsTheRedactedKeyOnlyAndRegistersNothing) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto [tx, rx] = runtime::unbounded_channel<FanoutRegistration>();
  HostSendInputs in;
  in.room_code = "ROOMCODE-SECRET";
  in.connect = [](std::string) -> asio::awaitable<std::expected<SessionLink, std::string>> {
    co_return std::unexpected(std::string("connect: no route"));
  };
  in.registrations = tx;
  // Dropping the test's own sender leaves host_send's copy as the only one. Otherwise the channel
  // would stay open and the last check would see it as empty, not closed.
  tx.reset();
  in.host = new_host_state();
  // The recorder must exist before host_send runs in order to catch its log line.
  runtime::EventRecorder recorder;
  rt.block_on(host_send(std::move(in)));
  const std::string log = recorder.text();
  EXPECT_EQ(log, "[fanout] receiver session " + core::redacted_id("ROOMCODE-SECRET") +
                     " failed to connect: connect: no route\n");
  EXPECT_EQ(log.find("ROOMCODE"), std::string::npos);
  auto none = rx.try_recv();
  EXPECT_FALSE(none);
  EXPECT_EQ(none.error(), runtime::TryRecvError::closed);
}

}  // namespace
}  // namespace nilvo::agent
