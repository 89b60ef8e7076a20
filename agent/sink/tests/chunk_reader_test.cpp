#include "agent/control/chunk_bitmap.hpp"
#include "agent/sink/chunk_reader.hpp"
#include "core/blake3_tree.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/tests/support/virtual_time.hpp"
#include "runtime/timer.hpp"
#include "support/control_bodies.hpp"
#include "transport/testing/memory_link.hpp"
#include "support/temp_dir.hpp"
#include "transport/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t kChunk = 65536;

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() {
    manifest.name = "f.bin";
    manifest.chunk_size = kChunk;
    manifest.chunk_count = 3;
    manifest.size = 2 * kChunk + 100;
    data.resize(static_cast<std::size_t>(manifest.size));
    std::mt19937 rng(7);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 4);  // compressible
    manifest.root_hash = core::blake3_hash(data);
    sink->set_program_folder_for_test(std::nullopt);
    start_file();
  }

  // Reserves, loads the journal and opens the partial file, as the file receiver does.
  void start_file() {
    ASSERT_TRUE(sink->reserve({"f.bin"}, manifest));
    journal = sink->load_journal({"f.bin"}, manifest).value();
    file = (journal_marked_count(*journal) > 0 ? sink->open_resume({"f.bin"})
                                               : sink->open_fresh({"f.bin"}, data.size()))
               .value();
    ASSERT_TRUE(file->set_len(data.size()));
    in_flight = std::make_shared<InFlightSet>();
    failure = std::make_shared<FailureSlot>();
    done = std::make_shared<DoneSignal>();
  }

  // A fresh file in place of the one before, for the next case of a table.
  void start_file_again() {
    sink->clear();
    progress = make_transfer_progress();
    acks = std::make_shared<transport::testing::MemoryRecord>();
    (void)sink->discard({"f.bin"});
    (void)remove_file_if_exists(journal->journal_path);
    start_file();
  }

  std::span<const std::uint8_t> chunk(std::uint64_t i) const {
    const std::size_t off = i * kChunk;
    return std::span<const std::uint8_t>(data).subspan(off, std::min<std::size_t>(kChunk, data.size() - off));
  }

  static void append_frame(Bytes& out, transport::ChunkLayout layout, std::uint64_t index,
                           bool compressed, const Hash32& hash, std::span<const std::uint8_t> payload,
                           std::optional<std::uint64_t> declared = std::nullopt) {
    auto h = transport::encode_chunk_header(layout, declared.value_or(payload.size()), index, compressed, hash);
    out.insert(out.end(), h.view().begin(), h.view().end());
    out.insert(out.end(), payload.begin(), payload.end());
  }
  Bytes frames(std::initializer_list<std::uint64_t> indices) const {
    Bytes out;
    for (auto i : indices) append_frame(out, transport::ChunkLayout::Plain, i, false, core::blake3_hash(chunk(i)), chunk(i));
    return out;
  }

  ChunkReaderInputs inputs(Bytes stream, bool end = true, ChunkCodec codec = ChunkCodec::none) {
    ChunkReaderInputs in;
    in.stream = transport::testing::memory_source(std::move(stream), end);
    in.manifest = manifest;
    in.codec = codec;
    in.file = file;
    in.journal = journal;
    in.in_flight = in_flight;
    in.progress = progress;
    in.control = ControlWriter::make(transport::testing::memory_recorder(acks));
    in.failure = failure;
    in.done = done;
    return in;
  }
  void run(ChunkReaderInputs in) { rt.block_on(read_chunk_stream(std::move(in))); }
  std::optional<core::ProtoError> failed() { return rt.block_on(failure->get()); }

  // Time-outs run in virtual time: the clock moves when every task waits.
  runtime::testing::VirtualTime vt;
  runtime::Runtime& rt = vt.rt;
  testing::TempDir tmp;
  std::shared_ptr<FolderSink> sink = FolderSink::make(tmp.path());
  FileManifest manifest;
  Bytes data;
  ResumeJournalPtr journal;
  PartialWriterPtr file;
  InFlightSetPtr in_flight;
  FailureSlotPtr failure;
  DoneSignalPtr done;
  TransferProgressPtr progress = make_transfer_progress();
  std::shared_ptr<transport::testing::MemoryRecord> acks = std::make_shared<transport::testing::MemoryRecord>();
};

TEST_F(ReaderTest, WholeFileIsVerifiedWrittenAndAcknowledged) {
  run(inputs(frames({2, 0, 1})));
  EXPECT_FALSE(failed());
  EXPECT_TRUE(done->is_set());
  EXPECT_TRUE(journal_complete(*journal));
  EXPECT_EQ(testing::control_bodies(*acks),
            (std::vector<std::string>{R"({"index":2,"highWater":1})", R"({"index":0,"highWater":2})",
                                      R"({"index":1,"highWater":3})"}));
  EXPECT_EQ(progress->done_chunks, 3u);
  EXPECT_EQ(progress->done_bytes, data.size());
  EXPECT_EQ(progress->write_bytes, data.size());
  EXPECT_EQ(progress->usage_bytes, data.size());
  EXPECT_EQ(sink->hash_file_blake3({"f.bin"}, manifest).value(), manifest.root_hash);
  EXPECT_EQ(sink->finalize({"f.bin"}).value(), tmp.path() / "f.bin");
}

TEST_F(ReaderTest, CodedFramesAndHeldChunks) {
  Bytes stream;
  Bytes wire(ZSTD_compressBound(kChunk));
  wire.resize(ZSTD_compress(wire.data(), wire.size(), chunk(0).data(), kChunk, 1));
  append_frame(stream, transport::ChunkLayout::Coded, 0, true, core::blake3_hash(chunk(0)), wire);
  append_frame(stream, transport::ChunkLayout::Coded, 0, true, core::blake3_hash(chunk(0)), wire);  // again
  append_frame(stream, transport::ChunkLayout::Coded, 2, false, core::blake3_hash(chunk(2)), chunk(2));
  run(inputs(stream, true, ChunkCodec::zstd));
  EXPECT_FALSE(failed());
  EXPECT_EQ(testing::control_bodies(*acks),
            (std::vector<std::string>{R"({"index":0,"highWater":1})", R"({"index":0,"highWater":1})",
                                      R"({"index":2,"highWater":2})"}));
  EXPECT_EQ(progress->done_chunks, 2u);  // the repeated chunk was not written again
  EXPECT_FALSE(done->is_set());
}

// The file's backlog counts each Ack until it is on the control stream; once the file's Done is
// out, a late copy of a chunk is acknowledged nowhere: the sender would take the Ack for a
// chunk of its next file.
TEST_F(ReaderTest, AcksCountUntilWrittenAndNoneFollowTheFilesEnd) {
  auto backlog = std::make_shared<AckBacklog>();
  auto first = inputs(frames({0, 1}));
  first.acks = backlog;
  run(std::move(first));
  EXPECT_TRUE(backlog->empty());
  EXPECT_EQ(testing::control_bodies(*acks).size(), 2u);
  rt.block_on(backlog->wait_empty());  // nothing queued: returns at once

  backlog->end();
  auto late = inputs(frames({0}));
  late.acks = backlog;
  run(std::move(late));
  EXPECT_TRUE(backlog->empty());
  EXPECT_EQ(testing::control_bodies(*acks).size(), 2u);
  EXPECT_FALSE(failed());
}

// A stream's Acks go out in stream order and are all settled in the file's backlog, whether
// the control writer's lock is free at each Ack (written by the reader itself) or held by
// another task for a while (the Acks queue behind it and go out once it is let go); a control
// stream that refuses writes ends the reader with every Ack settled.
TEST_F(ReaderTest, AcksKeepStreamOrderWhetherTheControlLockIsFreeOrHeld) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> held;  // how long another task holds the lock
    bool refused;                                   // the control stream fails every write
  };
  for (const Case c : {Case{"lock free", std::nullopt, false}, Case{"lock held at the start", 0ms, false},
                       Case{"lock held through the stream", 2000ms, false},
                       Case{"control stream refuses writes", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    auto backlog = std::make_shared<AckBacklog>();
    auto in = inputs(frames({1, 0, 2}));
    in.acks = backlog;
    std::shared_ptr<transport::testing::MemoryRecord> own = std::make_shared<transport::testing::MemoryRecord>();
    in.control = ControlWriter::make(transport::testing::memory_recorder(own));
    transport::LinkReaderPtr refusing_end;
    if (c.refused) {
      auto [w, r] = transport::testing::memory_pipe();
      transport::testing::reset_memory_writer(*w);
      in.control = ControlWriter::make(std::move(w));
      refusing_end = std::move(r);
    }
    auto control = in.control;
    rt.block_on([](ChunkReaderInputs in, ControlWriterPtr control,
                   std::optional<std::chrono::milliseconds> held) -> boost::asio::awaitable<void> {
      std::optional<runtime::Mutex::Guard> guard;
      if (held) guard.emplace(co_await control->mutex().lock());
      auto reader = spawn_chunk_stream_reader(co_await boost::asio::this_coro::executor, std::move(in));
      if (held) {
        co_await runtime::sleep_for(*held);
        guard.reset();
      }
      (void)co_await reader.join();
    }(std::move(in), control, c.held));
    EXPECT_TRUE(backlog->empty());
    if (c.refused) {
      EXPECT_EQ(journal_marked_count(*journal), 1u);  // the reader stopped at its first Ack
      start_file_again();
      continue;
    }
    EXPECT_EQ(testing::control_bodies(*own),
              (std::vector<std::string>{R"({"index":1,"highWater":1})", R"({"index":0,"highWater":2})",
                                        R"({"index":2,"highWater":3})"}));
    EXPECT_TRUE(journal_complete(*journal));
    start_file_again();
  }
}

TEST_F(ReaderTest, FailuresFillTheSlot) {
  struct Case {
    std::string name;
    Bytes stream;
    std::string code, message;
  };
  Bytes bad_hash;
  auto wrong = core::blake3_hash(chunk(1));
  wrong[5] ^= 1;
  append_frame(bad_hash, transport::ChunkLayout::Plain, 1, false, wrong, chunk(1));
  Bytes past_end;
  append_frame(past_end, transport::ChunkLayout::Plain, 3, false, Hash32{}, chunk(2));
  Bytes negative;
  append_frame(negative, transport::ChunkLayout::Plain, 0x8000000000000001ull, false, Hash32{}, chunk(2));
  Bytes short_last;
  append_frame(short_last, transport::ChunkLayout::Plain, 2, false, core::blake3_hash(chunk(2).first(99)), chunk(2).first(99));
  const std::vector<Case> cases = {
      {"bad hash", bad_hash, "hash_mismatch", "chunk 1 hash mismatch"},
      {"index = chunkCount", past_end, "bad_frame", "invalid frame index=3"},
      {"top bit", negative, "bad_frame", "invalid frame index=-9223372036854775807"},
      {"short last chunk", short_last, "bad_frame", "invalid frame index=2 (bad length)"},
  };
  for (const auto& c : cases) {
    failure = std::make_shared<FailureSlot>();
    done = std::make_shared<DoneSignal>();
    run(inputs(c.stream));
    auto f = failed();
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->code, c.code) << c.name;
    EXPECT_EQ(f->message, c.message) << c.name;
    EXPECT_TRUE(done->is_set()) << c.name;
  }
  EXPECT_EQ(journal_marked_count(*journal), 0u);
  EXPECT_TRUE(testing::control_bodies(*acks).empty());
}

TEST_F(ReaderTest, FramesReadAheadOfAFailureAreNeitherWrittenNorAcknowledged) {
  // The stream is read ahead of the write-out: frames that arrived behind a failing one must
  // still count for nothing.
  Bytes stream = frames({0});
  auto wrong = core::blake3_hash(chunk(1));
  wrong[0] ^= 1;
  append_frame(stream, transport::ChunkLayout::Plain, 1, false, wrong, chunk(1));
  Bytes rest = frames({2});
  stream.insert(stream.end(), rest.begin(), rest.end());
  run(inputs(stream));
  auto f = failed();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "chunk 1 hash mismatch");
  EXPECT_EQ(journal_marked_count(*journal), 1u);
  EXPECT_FALSE(bitmap_is_marked(*journal, 2));
  EXPECT_EQ(testing::control_bodies(*acks), (std::vector<std::string>{R"({"index":0,"highWater":1})"}));
  EXPECT_EQ(progress->done_chunks, 1u);
}

TEST_F(ReaderTest, OversizeOrTruncatedFramesEndQuietly) {
  Bytes exact = frames({0});  // a frame of exactly chunkSize is fine
  Bytes oversize;
  // Declares chunkSize + 1 bytes (and claims a huge length in a second case): the reader stops
  // before reading, let alone allocating, the payload.
  append_frame(oversize, transport::ChunkLayout::Plain, 1, false, Hash32{}, {}, kChunk + 1);
  Bytes huge;
  append_frame(huge, transport::ChunkLayout::Coded, 1, true, Hash32{}, {}, 1ull << 62);
  Bytes truncated = frames({1});
  truncated.resize(truncated.size() - 10);
  Bytes header_only = frames({1});
  header_only.resize(20);
  for (const Bytes* s : {&oversize, &huge, &truncated, &header_only}) {
    Bytes stream = exact;
    stream.insert(stream.end(), s->begin(), s->end());
    run(inputs(stream, true, s == &huge ? ChunkCodec::lz4 : ChunkCodec::none));
  }
  EXPECT_FALSE(failed());
  EXPECT_FALSE(done->is_set());
  EXPECT_EQ(journal_marked_count(*journal), 1u);
  EXPECT_EQ(testing::control_bodies(*acks).size(), 4u);  // chunk 0 (written once, acked each time)
}

TEST_F(ReaderTest, ResumeAfterInterruption) {
  auto first = inputs(frames({0, 1, 2}));
  first.stop_after = 2;
  run(std::move(first));
  auto f = failed();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, "test_interrupt");
  EXPECT_EQ(f->message, "simulated interruption");
  EXPECT_EQ(testing::control_bodies(*acks).size(), 1u);  // the interrupting chunk is not acked
  ASSERT_TRUE(journal_flush(*journal));                   // the receiver flushes on failure
  journal.reset();
  file.reset();

  // A new connection of the same transfer.
  sink->clear();
  start_file();
  ASSERT_EQ(journal_marked_count(*journal), 2u);
  EXPECT_EQ(missing_chunks(journal_bitmap(*journal), 3), (std::vector<std::uint64_t>{2}));
  progress_reset(*progress);
  run(inputs(frames({0, 1, 2})));
  EXPECT_FALSE(failed());
  EXPECT_TRUE(done->is_set());
  EXPECT_EQ(progress->done_chunks, 1u);  // only chunk 2 was written this time
  EXPECT_EQ(sink->hash_file_blake3({"f.bin"}, manifest).value(), manifest.root_hash);
}

TEST_F(ReaderTest, StalledStreamIsDropped) {
  ::setenv("NILVO_CHUNK_TIMEOUT_SECS", " 1 ", 1);
  runtime::EventRecorder recorder;
  run(inputs(frames({0}), /*end=*/false));
  const auto err = recorder.text();
  ::unsetenv("NILVO_CHUNK_TIMEOUT_SECS");
  EXPECT_EQ(err, "[recv] data stream stalled (no frame for 1s); dropping subflow\n");
  EXPECT_FALSE(failed());
  EXPECT_FALSE(done->is_set());
  EXPECT_EQ(journal_marked_count(*journal), 1u);
}

// Serves its bytes in `pieces` equal parts, each after a pause of `gap`; then ends, or stays
// silent until the reader gives up.
class TrickleReader final : public transport::LinkReader {
 public:
  TrickleReader(Bytes bytes, std::size_t pieces, std::chrono::milliseconds gap, bool end_after)
      : bytes_(std::move(bytes)), piece_((bytes_.size() + pieces - 1) / pieces), gap_(gap), end_(end_after) {}

  boost::asio::awaitable<transport::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto ex = co_await boost::asio::this_coro::executor;
    if (pos_ == bytes_.size()) {
      if (end_) co_return std::size_t{0};
      runtime::Timer forever(ex, std::chrono::hours(24));
      co_await forever.async_wait(boost::asio::use_awaitable);  // cancelled by the reader's watch
      co_return std::size_t{0};
    }
    if (left_in_piece_ == 0) {
      runtime::Timer pause(ex, gap_);
      co_await pause.async_wait(boost::asio::use_awaitable);
      left_in_piece_ = std::min(piece_, bytes_.size() - pos_);
    }
    const std::size_t n = std::min(buf.size(), left_in_piece_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    left_in_piece_ -= n;
    co_return n;
  }

 private:
  Bytes bytes_;
  std::size_t piece_;
  std::chrono::milliseconds gap_;
  bool end_;
  std::size_t pos_ = 0;
  std::size_t left_in_piece_ = 0;
};

// A stream is given up only when it falls silent: one that delivers a frame more slowly than
// the time-out, but keeps delivering, is read to its end; one that stops sending, between
// frames or inside one, is dropped one time-out after its last byte.
TEST_F(ReaderTest, OnlyASilentStreamIsGivenUp) {
  ::setenv("NILVO_CHUNK_TIMEOUT_SECS", "1", 1);
  struct Case {
    const char* name;
    Bytes stream;          // sent in 7 pieces, 300 ms apart
    bool end_after;        // the sender finishes the stream, or falls silent
    std::uint64_t written; // chunks written and acknowledged
    bool stalled;          // the stall line is written
    std::chrono::milliseconds took;
  };
  Bytes cut = frames({1});
  cut.resize(40000);
  const std::vector<Case> cases = {
      // Chunk 0's frame takes about 2 s, twice the time-out, yet bytes keep coming.
      {"a frame slower than the time-out, then another", frames({0, 2}), true, 2, false, 2100ms},
      // Dropped one time-out after the last piece.
      {"silence after a slow frame", frames({1}), false, 1, true, 3100ms},
      {"silence inside a slow frame", cut, false, 0, true, 3100ms},
  };
  for (const auto& c : cases) {
    failure = std::make_shared<FailureSlot>();
    const auto marked = journal_marked_count(*journal);
    const auto acked = testing::control_bodies(*acks).size();
    auto in = inputs({});
    in.stream = std::make_unique<TrickleReader>(c.stream, 7, std::chrono::milliseconds(300), c.end_after);
    runtime::EventRecorder recorder;
    const auto took = rt.block_on([](ChunkReaderInputs in) -> boost::asio::awaitable<std::chrono::steady_clock::duration> {
      const auto t0 = runtime::now();
      co_await read_chunk_stream(std::move(in));
      co_return runtime::now() - t0;
    }(std::move(in)));
    const auto err = recorder.text();

    EXPECT_EQ(err, c.stalled ? "[recv] data stream stalled (no frame for 1s); dropping subflow\n" : "") << c.name;
    EXPECT_EQ(journal_marked_count(*journal) - marked, c.written) << c.name;
    EXPECT_EQ(testing::control_bodies(*acks).size() - acked, c.written) << c.name;
    EXPECT_EQ(took, c.took) << c.name;
    EXPECT_FALSE(failed()) << c.name;  // a stall reports nothing
  }
  ::unsetenv("NILVO_CHUNK_TIMEOUT_SECS");
  EXPECT_TRUE(done->is_set());  // the second case completed the file
  EXPECT_EQ(sink->hash_file_blake3({"f.bin"}, manifest).value(), manifest.root_hash);
}

// Serves its bytes at once, then waits, deaf to cancellation, until the link is closed (as a
// stream of a real connection does), and fails.
class DeafReader final : public transport::LinkReader {
 public:
  DeafReader(Bytes bytes, std::shared_ptr<runtime::Timer> closed)
      : bytes_(std::move(bytes)), closed_(std::move(closed)) {}

  boost::asio::awaitable<transport::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (pos_ < bytes_.size()) {
      const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
      std::memcpy(buf.data(), bytes_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    boost::system::error_code ec;
    auto deaf = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    auto waiting = closed_->async_wait(deaf);
    co_await std::move(waiting);
    co_return std::unexpected(transport::IoError::other("connection closed"));
  }

 private:
  Bytes bytes_;
  std::shared_ptr<runtime::Timer> closed_;
  std::size_t pos_ = 0;
};

// Started inside the runtime's run, so that virtual time cannot pass between the reader's start
// and the pause.
// Stopped by an abort, or through its stop channel when `stop` is given.
boost::asio::awaitable<void> stop_then_close(ChunkReaderInputs in, runtime::Timer& closed,
                                             std::chrono::milliseconds close_after,
                                             std::optional<runtime::Sender<std::monostate>> stop) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = spawn_chunk_stream_reader(ex, std::move(in));
  runtime::Timer pause(ex, std::chrono::milliseconds(300));
  co_await pause.async_wait(boost::asio::use_awaitable);
  if (stop)
    stop.reset();
  else
    task.abort();
  pause.expires_after(close_after);
  co_await pause.async_wait(boost::asio::use_awaitable);
  closed.cancel();
  auto joining = task.join();
  (void)co_await std::move(joining);
}

// The file receiver stops its readers once the file is done and the connection then closes: a
// reader stopped while it waits for a frame, by an abort or through its stop channel, writes no
// stall line, also when its stream (deaf to the stop) stays open past the time-out.
TEST_F(ReaderTest, StoppedReaderIsNoStall) {
  struct Case {
    const char* name;
    const char* timeout;  // NILVO_CHUNK_TIMEOUT_SECS, or the default
    std::chrono::milliseconds close_after;
    bool by_stop_channel;
    std::uint64_t written;  // chunk 0, the one frame, is new only the first time
  };
  for (const Case c : {Case{"aborted, closed soon after", nullptr, std::chrono::milliseconds(100), false, 1},
                       Case{"aborted, closed after the time-out", "1", std::chrono::milliseconds(2500), false, 0},
                       Case{"stop channel, closed after the time-out", "1", std::chrono::milliseconds(2500), true, 0}}) {
    if (c.timeout) ::setenv("NILVO_CHUNK_TIMEOUT_SECS", c.timeout, 1);
    const auto marked = journal_marked_count(*journal);
    auto closed = std::make_shared<runtime::Timer>(rt.executor(), std::chrono::hours(24));
    auto in = inputs({});
    in.stream = std::make_unique<DeafReader>(frames({0}), closed);
    std::optional<runtime::Sender<std::monostate>> stop;
    if (c.by_stop_channel) {
      auto [stop_tx, stop_rx] = runtime::channel<std::monostate>(1);
      in.stop = std::make_shared<runtime::Receiver<std::monostate>>(std::move(stop_rx));
      stop.emplace(std::move(stop_tx));
    }
    runtime::EventRecorder recorder;
    rt.block_on(stop_then_close(std::move(in), *closed, c.close_after, std::move(stop)));
    ::unsetenv("NILVO_CHUNK_TIMEOUT_SECS");
    EXPECT_EQ(recorder.text(), "") << c.name;
    EXPECT_EQ(journal_marked_count(*journal) - marked, c.written) << c.name;
    EXPECT_FALSE(failed()) << c.name;
  }
}

// The file's end stops its readers through their stop channels: a reader whose stream stays
// open ends at once (no wait for the stream's end or the stall time-out) and by itself, not by
// an abort, with every Ack of its chunks written; a reader stopped before it starts takes no
// frame (a late copy would be written into a file already in place).
TEST_F(ReaderTest, StopChannelEndsTheReaderWithoutAnAbort) {
  ::setenv("NILVO_CHUNK_TIMEOUT_SECS", "60", 1);
  struct Case {
    const char* name;
    bool stop_first;
    std::uint64_t written;
  };
  for (const Case c : {Case{"stopped before the start", true, 0}, Case{"stopped after the file is done", false, 3}}) {
    const auto marked = journal_marked_count(*journal);
    const auto acked = testing::control_bodies(*acks).size();
    auto [stop_tx, stop_rx] = runtime::channel<std::monostate>(1);
    auto in = inputs(frames({0, 1, 2}), /*end=*/false);
    in.stop = std::make_shared<runtime::Receiver<std::monostate>>(std::move(stop_rx));
    if (c.stop_first) stop_tx.reset();
    runtime::EventRecorder recorder;
    auto task = spawn_chunk_stream_reader(rt.executor(), std::move(in));
    struct Ended {
      runtime::JoinResult<void> joined;
      std::chrono::steady_clock::duration took;
    };
    auto ended = rt.block_on([](runtime::Task<void>& task, DoneSignalPtr done, runtime::Sender<std::monostate> stop,
                                bool stop_first) -> boost::asio::awaitable<Ended> {
      if (!stop_first) co_await done->wait();
      const auto t0 = runtime::now();
      stop.reset();
      auto joined = co_await task.join();
      co_return Ended{std::move(joined), runtime::now() - t0};
    }(task, done, std::move(stop_tx), c.stop_first));
    EXPECT_TRUE(ended.joined) << c.name;  // ended by itself
    EXPECT_EQ(ended.took, std::chrono::steady_clock::duration::zero()) << c.name;
    EXPECT_EQ(journal_marked_count(*journal) - marked, c.written) << c.name;
    EXPECT_EQ(testing::control_bodies(*acks).size() - acked, c.written) << c.name;
    EXPECT_EQ(recorder.text(), "") << c.name;
    EXPECT_FALSE(failed()) << c.name;
  }
  ::unsetenv("NILVO_CHUNK_TIMEOUT_SECS");
}

// The file's two waits that run without a task of their own: the done signal's channel, closed
// by set() from another thread while a select waits on it (and closed for every later look), and
// the backlog's bounded wait, which ends when the last Ack settles or at its deadline.
TEST(FileWaits, DoneChannelAndBoundedBacklogWaitEndWhenTheyShould) {
  using namespace std::chrono_literals;
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  {
    auto done = std::make_shared<DoneSignal>();
    EXPECT_EQ(done->ended().try_recv().error(), runtime::TryRecvError::empty);
    std::thread setter([done] {
      std::this_thread::sleep_for(50ms);
      done->set();
    });
    const bool woke = rt.block_on([](DoneSignalPtr d) -> boost::asio::awaitable<bool> {
      auto r = co_await runtime::select(runtime::on_recv(d->ended()), runtime::on_sleep(20s));
      co_return r.index() == 0;
    }(done));
    setter.join();
    EXPECT_TRUE(woke) << "set() did not wake the select";
    EXPECT_TRUE(done->is_set());
    EXPECT_EQ(done->ended().try_recv().error(), runtime::TryRecvError::closed);
  }
  struct Case {
    const char* name;
    bool settles;  // the queued Ack settles 50 ms into the wait
    std::chrono::milliseconds grace;
  };
  for (const Case c : {Case{"settled", true, 20000ms}, Case{"never settled", false, 200ms}}) {
    AckBacklog backlog;
    backlog.add(1);
    std::thread settler([&] {
      std::this_thread::sleep_for(50ms);
      if (c.settles) backlog.settle(1);
    });
    const auto start = std::chrono::steady_clock::now();
    rt.block_on(backlog.wait_empty_until(runtime::now() + c.grace));
    const auto waited = std::chrono::steady_clock::now() - start;
    settler.join();
    if (c.settles) {
      EXPECT_LT(waited, 10s) << c.name << ": the wait did not end with the last Ack";
    } else {
      EXPECT_GE(waited, c.grace) << c.name << ": the wait ended before its deadline";
      EXPECT_FALSE(backlog.empty()) << c.name;
    }
  }
}

// The file's end runs in the write-out job of the chunk whose mark completed the journal: once,
// before the reader has accounted that chunk, never for an incomplete file, and never once the
// file receiver took the end itself. Whoever lost take() learns it, and the receiver's wait for
// a job's end returns once it is over.
TEST_F(ReaderTest, TheLastChunksJobEndsTheFileOnce) {
  struct Case {
    const char* name;
    std::initializer_list<std::uint64_t> indices;
    bool receiver_first;
    int runs;
  };
  for (const Case& c : {Case{"complete, a late copy after it", {2, 0, 1, 1}, false, 1},
                        Case{"incomplete", {0, 1}, false, 0},
                        Case{"taken by the receiver first", {2, 0, 1}, true, 0}}) {
    std::atomic<int> runs{0};
    std::atomic<std::uint64_t> chunks_at_run{0};
    auto finish = std::make_shared<FileFinish>([&] {
      chunks_at_run = progress->done_chunks.load();
      EXPECT_TRUE(journal_complete(*journal)) << c.name;
      ++runs;
    });
    if (c.receiver_first) {
      EXPECT_TRUE(finish->take()) << c.name;
    }
    auto in = inputs(frames(c.indices));
    in.finish = finish;
    run(std::move(in));
    EXPECT_FALSE(failed()) << c.name;
    EXPECT_EQ(runs.load(), c.runs) << c.name;
    if (c.runs == 1) {
      EXPECT_EQ(chunks_at_run.load(), 2u) << c.name << ": the end ran outside the last chunk's job";
      EXPECT_FALSE(finish->take()) << c.name;
      rt.block_on(finish->wait_over());
    } else if (!c.receiver_first) {
      EXPECT_TRUE(finish->take()) << c.name;
    }
    start_file_again();  // the next case starts from a fresh file
  }
}

// Many takers at once: exactly one wins, and the work runs only for a job that won.
TEST(FileFinish, ExactlyOneOfManyTakersEndsTheFile) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> runs{0};
    std::atomic<int> receiver_wins{0};
    FileFinish finish([&] { ++runs; });
    std::vector<std::thread> takers;
    for (int i = 0; i < 6; ++i) {
      takers.emplace_back([&, i] {
        if (i % 2 == 0) {
          finish.run_if_first();
        } else if (finish.take()) {
          ++receiver_wins;
        }
      });
    }
    for (auto& t : takers) t.join();
    EXPECT_EQ(runs.load() + receiver_wins.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace nilvo::agent
