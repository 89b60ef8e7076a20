#include "agent/send/send_file.hpp"
#include "agent/send/mc_heartbeat.hpp"
#include "agent/send/subflow.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/blake3_tree.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "transport/testing/memory_link.hpp"

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kChunk = 1 << 20;

// A file of 2.5 chunks (pieces of several read segments per chunk) and the context of one of
// its subflows.
class ChunkPrepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nilvo-subflow-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    data_.resize(2 * kChunk + kChunk / 2);
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const auto path = dir_ / "f.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data_.data()),
                                                static_cast<std::streamsize>(data_.size()));
    const auto g = core::ChunkGeometry::of(data_.size(), kChunk);
    auto src = core::open_chunk_source(path, g);
    ASSERT_TRUE(src.has_value());
    ctx_.source = std::make_shared<core::ChunkSource>(std::move(*src));
    ctx_.schedule = std::make_shared<FileSchedule>(static_cast<std::int64_t>(g.size), static_cast<std::int64_t>(kChunk),
                                                   static_cast<std::int64_t>(g.chunk_count), new_subflow_table(),
                                                   std::vector<std::uint64_t>{0, 1, 2}, SteadyClock::now());
    ctx_.progress = std::make_shared<TransferProgress>();
    ctx_.gate = compress_gate_seed("f.bin", false);
    ctx_.zstd_level = std::make_shared<std::atomic<std::uint8_t>>(1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::span<const std::uint8_t> chunk(std::uint64_t i) const {
    const auto from = i * kChunk;
    return std::span<const std::uint8_t>(data_).subspan(from, std::min<std::uint64_t>(kChunk, data_.size() - from));
  }

  fs::path dir_;
  std::vector<std::uint8_t> data_;
  SubflowContext ctx_;
};

TEST_F(ChunkPrepTest, HashesWhatItReadsInBothModes) {
  for (bool cv : {false, true}) {
    ctx_.cv = cv;
    for (std::uint64_t i : {0, 1, 2}) {
      auto prepared = compress_chunk_task(ctx_, i);
      ASSERT_TRUE(prepared.has_value()) << prepared.error();
      const auto want = chunk(i);
      EXPECT_TRUE(std::equal(prepared->data.begin(), prepared->data.end(), want.begin(), want.end()));
      // Fresh and reused buffers alike: the file's reads land in them at full speed only so.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(prepared->data.data()) % core::kPageAlign, 0u) << "chunk " << i;
      const auto expected = cv ? core::subtree_cv(want, i * kChunk).value() : core::blake3_hash(want);
      EXPECT_EQ(prepared->hash, expected) << "cv " << cv << " chunk " << i;
      ctx_.schedule->recycle_buffer(std::move(prepared->data));
    }
  }
  EXPECT_EQ(ctx_.progress->read_bytes.load(), 2 * data_.size());
}

// Known chaining values go out as they are (the receiver checks the bytes against them); they
// are not used for plain hashes.
TEST_F(ChunkPrepTest, KnownChainingValuesReplaceTheSecondHashing) {
  auto known = std::make_shared<std::vector<Hash32>>();
  for (std::uint64_t i = 0; i < 3; ++i) known->push_back(core::subtree_cv(chunk(i), i * kChunk).value());
  (*known)[1][0] ^= 0xff;  // shows which value went out
  ctx_.known_values = known;

  ctx_.cv = true;
  auto prepared = compress_chunk_task(ctx_, 1);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->hash, (*known)[1]);
  const auto want = chunk(1);
  EXPECT_TRUE(std::equal(prepared->data.begin(), prepared->data.end(), want.begin(), want.end()));
  EXPECT_EQ(ctx_.progress->hash_ns.load(), 0u);

  ctx_.cv = false;
  prepared = compress_chunk_task(ctx_, 1);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->hash, core::blake3_hash(want));
}

TEST_F(ChunkPrepTest, ReadErrorIsReported) {
  ctx_.cv = true;
  fs::resize_file(dir_ / "f.bin", kChunk + 10);
  auto prepared = compress_chunk_task(ctx_, 1);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "short chunk read");
}

// A short chunk whose bytes are in memory is prepared where it is asked for, and its job has
// ended before anyone waits for it; a long chunk, or one the file's reads cannot tell is in
// memory, goes through the blocking pool. The bytes and value are the same either way.
TEST(ShortChunkPrep, InMemoryChunksAreReadyAtOnceOthersGoThroughThePool) {
  std::string shm = "/dev/shm/nilvo-subflow-XXXXXX";
  if (!fs::is_directory("/dev/shm") || !::mkdtemp(shm.data())) GTEST_SKIP() << "no /dev/shm here";
  struct Case {
    std::uint64_t size, chunk;
    bool ready;
  };
  // 40 KiB in 16 KiB chunks (the last of 8 KiB); 2.5 MiB in 1 MiB chunks, the last one 0.5 MiB.
  for (const Case c : {Case{40 * 1024, 16 * 1024, true}, Case{kChunk * 5 / 2, kChunk, false}}) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 40503u >> 7);
    const auto path = fs::path(shm) / "f.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    const auto g = core::ChunkGeometry::of(c.size, c.chunk);
    SubflowContext ctx;
    ctx.source = std::make_shared<core::ChunkSource>(core::open_chunk_source(path, g).value());
    ctx.progress = std::make_shared<TransferProgress>();
    ctx.gate = compress_gate_seed("f.bin", false);
    ctx.zstd_level = std::make_shared<std::atomic<std::uint8_t>>(1);
    ctx.cv = true;
    const auto shared = std::make_shared<const SubflowContext>(ctx);
    runtime::Runtime rt{runtime::Runtime::Options{1}};  // one worker: a pooled job cannot end unseen
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      const auto ex = co_await boost::asio::this_coro::executor;
      for (std::uint64_t i = 0; i < g.chunk_count; ++i) {
        auto job = start_chunk_prep(ex, shared, i);
        EXPECT_EQ(job.is_finished(), c.ready) << i;
        auto prepared = co_await job.join();
        EXPECT_TRUE(prepared && *prepared) << i;
        if (!prepared || !*prepared) continue;
        const auto want = std::span<const std::uint8_t>(data).subspan(i * c.chunk, std::min(c.chunk, c.size - i * c.chunk));
        EXPECT_TRUE(std::equal((*prepared)->data.begin(), (*prepared)->data.end(), want.begin(), want.end())) << i;
        EXPECT_EQ((*prepared)->hash, core::subtree_cv(want, i * c.chunk).value()) << i;
      }
    }());
    EXPECT_EQ(ctx.progress->read_bytes.load(), c.size);
  }
  fs::remove_all(fs::path(shm));
}

// An idle subflow on a link without tags, with chunk 0 in flight for 10 s and no Ack for 20 s:
// it sends a duplicate of the chunk when its connection has sent everything it was given, and
// none while bytes wait there unsent (a copy would queue behind them).
TEST_F(ChunkPrepTest, FallbackDuplicateOnlyWhenTheConnectionHasSentEverything) {
  for (const std::uint64_t unsent : {std::uint64_t{0}, std::uint64_t{5} << 20}) {
    SCOPED_TRACE(unsent);
    auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto now = SteadyClock::now();
    ctx_.schedule = std::make_shared<FileSchedule>(static_cast<std::int64_t>(data_.size()),
                                                   static_cast<std::int64_t>(kChunk), 3, new_subflow_table(),
                                                   std::vector<std::uint64_t>{}, now);
    ctx_.schedule->remaining_chunks = 1;
    ctx_.schedule->inflight.items[0] = InflightChunk{now - std::chrono::seconds(10), 0, false};
    ctx_.schedule->gap.last_ack = now - std::chrono::seconds(20);
    transport::testing::MemoryLinkOptions backlog;
    backlog.unsent_bytes = unsent;  // what the sender's connection reports not yet sent
    auto [dialer, listener] = transport::testing::memory_link_pair(backlog);
    ctx_.link = dialer;
    ctx_.drop_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx_.drop_latch = std::make_shared<std::atomic<bool>>(false);
    runtime::Runtime rt{runtime::Runtime::Options{2}};
    // The receiving end counts what arrives on the subflow's stream.
    auto count = [](transport::LinkPtr peer, std::shared_ptr<std::atomic<std::uint64_t>> n) -> boost::asio::awaitable<void> {
      auto stream = co_await peer->accept_bi();
      if (!stream) co_return;
      std::vector<std::uint8_t> buf(1 << 16);
      for (;;) {
        auto got = co_await stream->reader->read(buf);
        if (!got || *got == 0) co_return;
        n->fetch_add(*got);
      }
    };
    auto work = [&, listener = listener](SubflowContext c) -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto counting = runtime::spawn(ex, count(listener, written));
      auto task = runtime::spawn(ex, subflow_sender(std::move(c)));
      co_await runtime::sleep_for(std::chrono::milliseconds(600));
      task.abort();
      counting.abort();
    };
    rt.block_on(work(ctx_));
    if (unsent == 0) {
      EXPECT_GE(written->load(), kChunk);
    } else {
      EXPECT_EQ(written->load(), 0u);
    }
  }
}

// The debug heartbeat's line reads each record through a lock attempt: a lock held elsewhere
// shows as WEDGED, the others still show. The heartbeat beats on its period beside the runtime,
// also while every worker of the runtime is stuck, and stops at once when told.
TEST_F(ChunkPrepTest, DebugHeartbeatReportsWedgedLocksAndBeatsThroughAStalledRuntime) {
  auto& s = *ctx_.schedule;
  {
    std::lock_guard lock(s.table->mutex);
    s.table->at_locked(0).rate = 1536000.0;
    s.table->at_locked(1).in_flight = -2;
    s.table->at_locked(1).rescue_busy = true;
  }
  EXPECT_EQ(mc_debug_line(s), "[mc-debug] hb q=3 rem=3 inflight=0 L0:r=1500K,u=0,resc=false L1:r=0K,u=-2,resc=true");
  {
    std::lock_guard lock(s.table->mutex);
    EXPECT_EQ(mc_debug_line(s), "[mc-debug] hb q=3 rem=3 inflight=0 links=WEDGED");
  }
  {
    std::lock_guard lock(s.queue.mutex);
    EXPECT_EQ(mc_debug_line(s).substr(0, 29), "[mc-debug] hb q=WEDGED rem=3 ");
  }

  runtime::EventRecorder events;
  runtime::Runtime rt{runtime::Runtime::Options{1}};
  {
    McHeartbeat beat(ctx_.schedule, std::chrono::milliseconds(20));
    // The runtime's one worker does not come back for 300 ms.
    rt.block_on([]() -> boost::asio::awaitable<void> {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      co_return;
    }());
    const auto during = events.events().size();
    EXPECT_GE(during, 5u) << "beats while the runtime was stalled";
    beat.stop();
    const auto beats = events.events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(events.events().size(), beats) << "a beat after the stop";
    for (const auto& e : events.events()) EXPECT_TRUE(e.text.starts_with("[mc-debug] hb q=")) << e.text;
  }
  {
    // A heartbeat dropped before its first period ends at once, without a line.
    const auto before = events.events().size();
    const auto started = std::chrono::steady_clock::now();
    { McHeartbeat beat(ctx_.schedule, kMcHeartbeatPeriod); }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(events.events().size(), before);
  }
}

}  // namespace
}  // namespace nilvo::agent
