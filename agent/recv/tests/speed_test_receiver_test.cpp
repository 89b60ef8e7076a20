// The peer speed-test receiver over an in-memory link whose failures throw: streams that fail by
// throwing, an accept that throws (the accepting ends at once), and a test too short for any
// sampling window.
#include "agent/recv/speed_test_receiver.hpp"

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "transport/testing/memory_link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kChunk = 64 * 1024;

struct StreamScript {
  int chunks;
  bool reset_at_end;  // else finished
};

// The peer's side: each scripted stream, `chunks` writes of kChunk bytes, then its end; with
// `close_after`, the link is closed once the receiver has counted `bytes`, so the accept after
// the last stream fails.
asio::awaitable<void> scripted_peer(transport::testing::MemoryLinkPtr link, std::deque<StreamScript> streams,
                                    bool close_after, std::uint64_t bytes, TransferProgressPtr progress) {
  const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (const auto& script : streams) {
    auto stream = co_await link->open_bi();
    if (!stream) co_return;
    for (int i = 0; i < script.chunks; ++i) (void)co_await stream->writer->write(chunk);
    if (script.reset_at_end) {
      transport::testing::reset_memory_writer(*stream->writer);
    } else {
      (void)co_await stream->writer->finish();
    }
  }
  if (!close_after) co_return;
  while (progress->done_bytes.load() < bytes) co_await runtime::sleep_for(std::chrono::milliseconds(2));
  link->close(0, {});
}

// A reader or an accept that throws ends only its own part, and at once: the test completes,
// counts what arrived, stores a rate and clears its running flag. Over before any 0.4 s window,
// the rate is the total over the elapsed time.
TEST(PeerSpeedTestFaults, ThrowingStreamsAndAcceptsEndTheTestCleanly) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  struct Case {
    const char* name;
    std::deque<StreamScript> streams;
    bool close_after;
    std::uint64_t requested;
    std::uint64_t bytes;  // counted by the readers
  };
  const std::uint64_t c = kChunk;
  const Case cases[] = {
      {"a reader throws after its data", {{4, true}, {4, false}}, false, 2, 8 * c},
      {"the accept after two streams throws", {{3, false}, {2, false}}, true, 4, 5 * c},
      {"every reader throws", {{1, true}, {1, true}}, false, 2, 2 * c},
  };
  for (const auto& k : cases) {
    auto progress = make_transfer_progress();
    progress->speedtest_bps.store(0);
    transport::testing::MemoryLinkOptions throwing;
    throwing.throw_failures = true;
    auto [peer, link] = transport::testing::memory_link_pair({}, throwing);
    auto peering = rt.spawn(scripted_peer(peer, k.streams, k.close_after, k.bytes, progress));
    const auto start = std::chrono::steady_clock::now();
    bool threw = false;
    try {
      rt.block_on(receive_speed_test(1 << 20, k.requested, link, progress));
    } catch (const std::exception&) {
      threw = true;
    }
    const double outside = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)rt.block_on(peering.join());
    EXPECT_FALSE(threw) << k.name;
    // A failed accept ends the accepting at once, not after the 10-second wait.
    EXPECT_LT(outside, 5.0) << k.name;
    EXPECT_FALSE(progress->speedtest_active.load()) << k.name;
    EXPECT_EQ(progress->done_bytes.load(), k.bytes) << k.name;
    EXPECT_GT(progress->speedtest_bps.load(), 0u) << k.name;
    // Over before any window could qualify (a busy machine may take longer): the average over a
    // span no longer than the one measured out here.
    if (outside < 0.35) {
      EXPECT_GE(static_cast<double>(progress->speedtest_bps.load()), static_cast<double>(k.bytes) / outside - 1)
          << k.name;
    }
  }
}

}  // namespace
}  // namespace nilvo::agent
