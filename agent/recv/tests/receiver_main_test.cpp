// The per-file receiver on its own: local-copy seeding, and what it tells the sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <sys/statvfs.h>

#include "agent/recv/local_seed.hpp"
#include "agent/recv/receiver_main.hpp"
#include "agent/recv/tests/support/env_guard.hpp"
#include "agent/recv/tests/support/two_peers.hpp"
#include "core/blake3_tree.hpp"
#include "runtime/events.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "transport/frame.hpp"

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;
// Chunk size of the manifests below, save for the huge file's. It is 64 BLAKE3 leaves of 1024
// bytes, a power of two, so each chunk that starts at a multiple of it is a whole subtree of the
// file's hash tree and has a chaining value of its own.
constexpr std::uint64_t kChunk = 65536;

// What a sender would offer for one file: cvs[i] is the chaining value of the bytes that start at
// i * kChunk, so the vector has as many entries as the manifest's chunk_count.
struct Offer {
  FileManifest manifest;
  std::vector<core::Hash32> cvs;
};

// Reads the whole file into memory and derives every field from those bytes, so the manifest
// matches what is on disk at the time of the call. An empty file would give no chunks and no
// values.
Offer offer_for(const fs::path& p, const std::string& name) {
  auto bytes = test::read_file(p);
  std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  Offer o;
  o.manifest.name = name;
  o.manifest.size = static_cast<std::int64_t>(bytes.size());
  o.manifest.chunk_size = kChunk;
  // Rounds up, so a partial last chunk counts: 196708 bytes give (196708 + 65535) / 65536 = 4.
  o.manifest.chunk_count = static_cast<std::int64_t>((bytes.size() + kChunk - 1) / kChunk);
  o.manifest.root_hash = core::blake3_hash(all);
  // The offset goes in beside the bytes because BLAKE3 mixes a leaf's position into its hash:
  // equal chunks at different places have different values. The last span is cut to what remains,
  // such as 100 bytes at offset 196608 of 196708.
  for (std::uint64_t off = 0; off < bytes.size(); off += kChunk)
    o.cvs.push_back(*core::subtree_cv(all.subspan(off, std::min<std::uint64_t>(kChunk, bytes.size() - off)), off));
  return o;
}

// A target over a plain vector of marks, writing into a buffer.
struct Target {
  // One mark per chunk. Both callbacks reach it through at(), so an index past the geometry throws
  // instead of touching other memory.
  std::vector<bool> marks;
  std::string data;
  int flushes = 0;
  // The three callbacks ask whether a chunk is held, write bytes at an offset and mark a chunk.
  // They capture this, so the Target must stay in place for as long as the SeedTarget is used.
  SeedTarget seed() {
    // The element of a vector<bool> is a proxy object; the conversion makes the lambda return a
    // plain value.
    return SeedTarget{[this](std::uint64_t i) { return bool(marks.at(i)); },
                      [this](std::uint64_t off, std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
                        // Replaces exactly as many bytes as it inserts, so the buffer keeps its
                        // length. It must therefore be sized to the file beforehand; an offset
                        // beyond its end throws.
                        data.replace(off, b.size(), reinterpret_cast<const char*>(b.data()), b.size());
                        return {};
                      },
                      [this](std::uint64_t i) -> std::expected<void, std::string> {
                        marks.at(i) = true;
                        return {};
                      }};
  }
};

// Each case seeds from one candidate path and compares the indices of the chunks taken, and in
// some cases the number of flushes as well. The offered values come from src.bin throughout; only
// the candidate and the starting marks change.
TEST(LocalSeed, CandidatesTable) {
  auto dir = test::fresh_dir("seed");
  auto src = dir / "src.bin";
  test::write_file(src, 3 * kChunk + 100, 0);
  auto o = offer_for(src, "src.bin");
  // 196708 bytes in four chunks: three full ones and a last one of 100 bytes, so the cases below
  // also exercise a short last chunk.
  core::ChunkGeometry g{static_cast<std::uint64_t>(o.manifest.size), kChunk, 4};
  // Builds a new Target on each call and takes the marks by value, so no case sees the chunks that
  // an earlier one seeded.
  auto run = [&](const fs::path& candidate, std::vector<bool> marks = {false, false, false, false}) {
    Target t{marks, std::string(o.manifest.size, '\0')};
    auto seeded = seed_from_local_copy(candidate, g, o.cvs, t.seed(), [&] { ++t.flushes; });
    return std::make_pair(seeded, t.flushes);
  };
  // Identical: every chunk, one flush.
  EXPECT_EQ(run(src), std::make_pair(std::vector<std::uint64_t>{0, 1, 2, 3}, 1));
  // Chunks marked earlier are skipped.
  EXPECT_EQ(run(src, {true, false, true, false}).first, (std::vector<std::uint64_t>{1, 3}));
  // One chunk differs.
  auto changed = dir / "changed.bin";
  // The byte overwritten below is at offset 65537, inside chunk 1 (65536 to 131071), so chunks 0,
  // 2 and 3 still match. Opening for both reading and writing keeps the rest of the file, and the
  // inner block closes the stream, putting the byte on disk before the candidate is read.
  fs::copy_file(src, changed);
  { std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary); f.seekp(kChunk + 1); f.put('!'); }
  EXPECT_EQ(run(changed).first, (std::vector<std::uint64_t>{0, 2, 3}));
  // Shorter: only chunks wholly inside.
  auto shorter = dir / "short.bin";
  fs::copy_file(src, shorter);
  // One byte short: chunk 3 needs bytes 196608 to 196707, and this file ends after 196706.
  fs::resize_file(shorter, 3 * kChunk + 99);
  EXPECT_EQ(run(shorter).first, (std::vector<std::uint64_t>{0, 1, 2}));
  // Longer: the extra bytes are ignored.
  auto longer = dir / "long.bin";
  fs::copy_file(src, longer);
  // Growing the file appends zeros up to 327680 bytes. Chunk 3 is still compared over its own 100
  // bytes, so it matches although the candidate has more data after it.
  fs::resize_file(longer, 5 * kChunk);
  EXPECT_EQ(run(longer).first.size(), 4u);
  // Directory, symbolic link, missing path: nothing, no flush.
  fs::create_directory(dir / "d");
  // The link leads to the identical file, so an empty result shows that the link itself is refused
  // and not its content.
  fs::create_symlink(src, dir / "link.bin");
  for (const auto& p : {dir / "d", dir / "link.bin", dir / "missing"})
    EXPECT_EQ(run(p), std::make_pair(std::vector<std::uint64_t>{}, 0)) << p;
}

// The dialer plays the sender but opens no data stream, so the file can complete only from the
// copy already in the destination folder.
TEST(ReceiverMain, SeededChunksAreReportedHeldAndNotAskedFor) {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  auto pair = test::make_pair(rt, test::LinkKind::Quic);
  ASSERT_TRUE(pair) << pair.error();
  auto dir = test::fresh_dir("main");
  auto dst = dir / "dst";
  fs::create_directories(dst);
  auto src = dir / "x.bin";
  // 196613 bytes: three full chunks and one of 5 bytes, hence the "4/4" in the log line expected
  // below.
  test::write_file(src, 3 * kChunk + 5, 0);
  fs::copy_file(src, dst / "x.bin");  // an earlier copy at the file's place
  auto o = offer_for(src, "x.bin");

  auto run = [&]() -> boost::asio::awaitable<std::pair<std::expected<std::string, std::string>, std::vector<transport::ControlFrame>>> {
    auto control = co_await pair->listener->open_bi();
    // EXPECT and not ASSERT inside these coroutines: a failed ASSERT expands to a plain return
    // statement, which a coroutine may not contain.
    EXPECT_TRUE(control);
    ReceiverFileInputs in;
    in.admission.streams = 1;
    in.admission.file_nonce = FileNonce{1, 2, 3};
    // Set together with chunk_values below. The other tests in this file give neither, and their
    // chunks come over a data stream or not at all.
    in.admission.cv = true;
    in.manifest = o.manifest;
    in.link = pair->listener;
    in.writer = ControlWriter::make(std::move(control->writer));
    in.sink = FolderSink::make(dst);
    in.progress = make_transfer_progress();
    in.chunk_values = std::make_shared<const std::vector<core::Hash32>>(o.cvs);
    // Awaited directly, as nothing has to be sent meanwhile. The peer side accepts the control
    // stream afterwards and reads back what the receiver wrote to it.
    auto result = co_await run_receiver(std::move(in));
    std::vector<transport::ControlFrame> frames;
    auto peer = co_await pair->dialer->accept_bi();
    EXPECT_TRUE(peer);
    for (int i = 0; i < 2; ++i) {
      auto f = co_await transport::read_ctrl_frame(*peer->reader);
      // A failed read ends the loop early, so the check on the number of frames reports it before
      // either frame is looked at.
      if (!f) break;
      frames.push_back(std::move(*f));
    }
    co_return std::make_pair(std::move(result), std::move(frames));
  };
  // Created before the receiver runs, so that it is there to record the seeding message.
  runtime::EventRecorder recorder;
  auto [result, frames] = rt.block_on(run());
  auto log = recorder.text();
  ASSERT_TRUE(result) << result.error();
  // Reads the file at the path the receiver returned and assumes no name, since x.bin was already
  // taken in the destination.
  EXPECT_EQ(test::read_file(*result), test::read_file(src));
  EXPECT_NE(log.find("[receiver] content-addressed skip: seeded 4/4 chunk(s) of x.bin from a local copy"),
            std::string::npos) << log;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, static_cast<std::uint8_t>(MessageKind::ResumeState));
  auto resume = resume_state_from_json(body_text(frames[0].body));
  ASSERT_TRUE(resume);
  // One bit per chunk, from the high end of the byte: 0x80 + 0x40 + 0x20 + 0x10 = 0xf0 for four
  // chunks, with the unused low bits zero.
  EXPECT_EQ(resume->have_bitmap, (std::vector<std::uint8_t>{0xf0}));  // all four held: none resent
  EXPECT_EQ(frames[1].kind, static_cast<std::uint8_t>(MessageKind::Done));
  auto done = peer_reply_from_json(body_text(frames[1].body));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok);
  pair->reset();
}

// A file is answered once the Ack of its last chunk is out, without waiting for the sender to
// end its data stream (it ends it only once it has that Ack). Frames handed in for after the
// Done follow it in the same write, and a stream the sender opens for its next file is left to
// the link, for the next file's acceptor.
// A file of one chunk written at `src`: its bytes and its manifest.
struct OneChunkFile {
  std::string bytes;
  FileManifest manifest;
  // A view into bytes, valid only while this object lives and its string is left unchanged.
  std::span<const std::uint8_t> all() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  }
};

// The size must be from 1 to kChunk, because the chunk count is fixed at 1 and not computed. The
// manifest takes its name from the last part of the path and its hash from the bytes read back.
OneChunkFile one_chunk_file(const fs::path& src, std::uint64_t size, int pattern) {
  test::write_file(src, size, pattern);
  OneChunkFile f;
  f.bytes = test::read_file(src);
  f.manifest.name = src.filename().string();
  f.manifest.size = static_cast<std::int64_t>(f.bytes.size());
  f.manifest.chunk_size = kChunk;
  f.manifest.chunk_count = 1;
  f.manifest.root_hash = core::blake3_hash(f.all());
  return f;
}

// The file's one chunk, as the sender writes it, on a new data stream tagged `tag`; the stream
// stays open as long as the caller keeps its send half.
boost::asio::awaitable<transport::LinkWriterPtr> send_the_chunk(testkit::LinkPair& pair, const FileNonce& tag,
                                                                const OneChunkFile& f) {
  auto data = co_await pair.dialer->open_bi();
  EXPECT_TRUE(data);
  // The caller gets a null writer and goes on; the failed expectation above has already marked the
  // test as failed.
  if (!data) co_return nullptr;
  // The file is a single chunk, so the hash of the whole file is also the hash given for the
  // chunk.
  const auto header = transport::encode_chunk_header(transport::ChunkLayout::Plain, f.bytes.size(), 0, false,
                                                     f.manifest.root_hash);
  // The order on the wire is tag, header, then bytes: the tag comes first because it says which
  // file the stream belongs to.
  EXPECT_TRUE(co_await transport::write_all(*data->writer, std::span<const std::uint8_t>(tag)));
  EXPECT_TRUE(co_await transport::write_all(*data->writer, header.view()));
  EXPECT_TRUE(co_await transport::write_all(*data->writer, f.all()));
  (void)co_await data->writer->flush();
  co_return std::move(data->writer);
}

TEST(ReceiverMain, AnswersOnceTheAcksAreOutNotWhenTheStreamEnds) {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  auto pair = test::make_pair(rt, test::LinkKind::Quic);
  ASSERT_TRUE(pair) << pair.error();
  auto dir = test::fresh_dir("answer");
  auto dst = dir / "dst";
  fs::create_directories(dst);
  auto src = dir / "small.bin";
  test::write_file(src, 20000, 1);
  const auto bytes = test::read_file(src);
  const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  FileManifest m;
  m.name = "small.bin";
  m.size = static_cast<std::int64_t>(bytes.size());
  m.chunk_size = kChunk;
  m.chunk_count = 1;
  m.root_hash = core::blake3_hash(all);
  const FileNonce tag{9, 8, 7};
  // Differs from the first tag, so the stream opened at the end cannot pass for another data
  // stream of the first file.
  const FileNonce next_tag{1, 1, 1};
  // Encoded up front as a complete frame, so the hook below has nothing to do but append its
  // bytes.
  const auto after = transport::encode_ctrl_frame(static_cast<std::uint8_t>(MessageKind::Select),
                                                  body_bytes(std::string_view(R"({"indices":[1],"all":false})")));
  ASSERT_TRUE(after);

  struct Seen {
    std::vector<std::uint8_t> kinds;
    // Time from the flush of the chunk's last byte until the replies have been read.
    std::chrono::steady_clock::duration answered{};
    std::optional<std::expected<std::string, std::string>> result;
    bool next_stream_accepted = false;
  };
  auto run = [&]() -> boost::asio::awaitable<Seen> {
    Seen seen;
    auto control = co_await pair->listener->open_bi();
    EXPECT_TRUE(control);
    ReceiverFileInputs in;
    in.admission.streams = 1;
    in.admission.file_nonce = tag;
    in.manifest = m;
    in.link = pair->listener;
    in.writer = ControlWriter::make(std::move(control->writer));
    in.sink = FolderSink::make(dst);
    in.progress = make_transfer_progress();
    // The lambda owns a copy of the frame and adds it at the end of the buffer, leaving what is
    // already there in front of it.
    in.after_done = [frame = *after](std::vector<std::uint8_t>& out) { out.insert(out.end(), frame.begin(), frame.end()); };
    // Runs as a task of its own, because this coroutine has to act as the sender while the
    // receiver waits for the chunk.
    auto file = runtime::spawn(co_await boost::asio::this_coro::executor, run_receiver(std::move(in)));
    auto peer = co_await pair->dialer->accept_bi();
    EXPECT_TRUE(peer);
    if (auto f = co_await transport::read_ctrl_frame(*peer->reader)) seen.kinds.push_back(f->kind);
    // The chunk on a data stream that stays open.
    auto data = co_await pair->dialer->open_bi();
    EXPECT_TRUE(data);
    const auto header = transport::encode_chunk_header(transport::ChunkLayout::Plain, all.size(), 0, false, m.root_hash);
    EXPECT_TRUE(co_await transport::write_all(*data->writer, std::span<const std::uint8_t>(tag)));
    EXPECT_TRUE(co_await transport::write_all(*data->writer, header.view()));
    EXPECT_TRUE(co_await transport::write_all(*data->writer, all));
    (void)co_await data->writer->flush();
    const auto sent_at = std::chrono::steady_clock::now();
    // Expects Ack, Done and the appended Select. A read that fails leaves the list short, and the
    // comparison of kinds then fails.
    for (int i = 0; i < 3; ++i) {
      auto f = co_await transport::read_ctrl_frame(*peer->reader);
      if (!f) break;
      seen.kinds.push_back(f->kind);
    }
    seen.answered = std::chrono::steady_clock::now() - sent_at;
    // Two layers: the join fails if the task ended abnormally, and inside it is the receiver's own
    // success or error. In the first case the result stays empty and the ASSERT after the run
    // catches it.
    if (auto r = co_await file.join()) seen.result = std::move(*r);
    auto next = co_await pair->dialer->open_bi();
    EXPECT_TRUE(next);
    // A QUIC peer learns of a new stream only when something is sent on it, so the tag is written
    // and flushed before the accept.
    EXPECT_TRUE(co_await transport::write_all(*next->writer, std::span<const std::uint8_t>(next_tag)));
    (void)co_await next->writer->flush();
    // If the finished file's acceptor had taken this stream, the accept would find nothing and run
    // into the time limit. The check needs both layers: no time-out, and a stream accepted.
    auto accepted = co_await runtime::within(pair->listener->accept_bi(), std::chrono::seconds(10));
    seen.next_stream_accepted = accepted && *accepted;
    co_return seen;
  };
  auto seen = rt.block_on(run());
  using K = MessageKind;
  EXPECT_EQ(seen.kinds, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(K::ResumeState), static_cast<std::uint8_t>(K::Ack),
                                                   static_cast<std::uint8_t>(K::Done), static_cast<std::uint8_t>(K::Select)}));
  // Waiting for the stream's end would have held the answer for the readers' 5 s grace.
  EXPECT_LT(seen.answered, std::chrono::seconds(4));
  ASSERT_TRUE(seen.result);
  ASSERT_TRUE(*seen.result) << seen.result->error();
  EXPECT_EQ(test::read_file(**seen.result), bytes);
  EXPECT_TRUE(seen.next_stream_accepted);
  pair->reset();
}

// A file that ends holding no chunk (its one data stream ended empty; its FEC lane heard nothing
// for its time-out) leaves nothing behind: no partial file sized to the file, no empty journal,
// no journal space set aside.
TEST(ReceiverMain, AFileThatEndsHoldingNothingLeavesNothingBehind) {
  // Set before any receiver starts and in force for both cases. The value shows up in the FEC
  // case's expected error as "for 1s".
  test::EnvGuard quick("NILVO_CHUNK_TIMEOUT_SECS", "1");
  struct Case {
    const char* name;
    bool fec;
    const char* error;
  };
  const Case cases[] = {
      {"a data stream that ends empty", false, "incomplete transfer"},
      {"an FEC lane that hears nothing", true, "io_error: fec: no datagrams for 1s; dropping the data plane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt{runtime::Runtime::Options{4}};
    auto pair = test::make_pair(rt, test::LinkKind::Quic);
    ASSERT_TRUE(pair) << pair.error();
    auto dir = test::fresh_dir("nothing-held");
    auto dst = dir / "dst";
    fs::create_directories(dst);
    auto src = dir / "x.bin";
    test::write_file(src, 3 * kChunk + 5, 0);
    const auto o = offer_for(src, "x.bin");
    auto run = [&]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      auto control = co_await pair->listener->open_bi();
      EXPECT_TRUE(control);
      ReceiverFileInputs in;
      // Only the FEC case sets a nonce here. In the other case it keeps its default, and the data
      // stream carries no bytes at all, not even a tag.
      in.admission.streams = 1;
      if (c.fec) {
        in.admission.fec = true;
        in.admission.file_nonce = FileNonce{4, 5, 6};
      }
      in.manifest = o.manifest;
      in.link = pair->listener;
      in.writer = ControlWriter::make(std::move(control->writer));
      in.sink = FolderSink::make(dst);
      in.progress = make_transfer_progress();
      auto file = runtime::spawn(co_await boost::asio::this_coro::executor, run_receiver(std::move(in)));
      // Accepts the control stream without reading its frames: this test judges by the result and
      // by what is left in the folder.
      auto peer = co_await pair->dialer->accept_bi();
      EXPECT_TRUE(peer);
      if (!c.fec) {
        auto data = co_await pair->dialer->open_bi();
        EXPECT_TRUE(data);
        // Ends the stream with nothing written. In the FEC case no data is sent in any form, so
        // the receiver ends by its time-out.
        if (data) (void)co_await data->writer->finish();
      }
      auto r = co_await file.join();
      // This text matches neither expected error, so a task that ended abnormally fails the
      // comparison below.
      if (!r) co_return std::unexpected(std::string("the file's task ended abnormally"));
      co_return std::move(*r);
    };
    const auto result = rt.block_on(run());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // Collects the names so that a failure prints what was left. The source file is in the parent
    // folder and does not count.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dst)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
    pair->reset();
  }
}

// A destination is sized to the whole file before its first chunk, and a length is only room
// promised: a file the disk cannot hold is refused at once ("No space left on device"), not
// after the transfer has filled the disk. No empty partial file stays behind.
TEST(ReceiverMain, DestinationLargerThanTheFreeSpaceIsRefusedBeforeAnyChunk) {
  auto dir = test::fresh_dir("nospace");
  auto dst = dir / "dst";
  fs::create_directories(dst);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dst.c_str(), &vfs), 0);
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 44;  // the largest size a catalog may offer
  // f_bavail counts blocks of f_frsize bytes open to ordinary users. With 2^44 bytes or more
  // available the file would not be refused for lack of space, so the test has nothing to show
  // there.
  if (static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize >= kLargest) GTEST_SKIP() << "16 TiB free here";

  runtime::Runtime rt{runtime::Runtime::Options{4}};
  auto pair = test::make_pair(rt, test::LinkKind::Quic);
  ASSERT_TRUE(pair) << pair.error();
  FileManifest m;
  m.name = "huge.bin";
  m.size = static_cast<std::int64_t>(kLargest);
  m.chunk_size = 4 * 1024 * 1024;
  // 2^44 bytes in chunks of 2^22 give 2^22, or 4194304, chunks. The root hash stays at its
  // default, as the refusal comes before there is any content to hash.
  m.chunk_count = static_cast<std::int64_t>(kLargest / m.chunk_size);
  auto run = [&]() -> boost::asio::awaitable<std::pair<std::expected<std::string, std::string>, std::optional<transport::ControlFrame>>> {
    auto control = co_await pair->listener->open_bi();
    EXPECT_TRUE(control);
    ReceiverFileInputs in;
    in.admission.streams = 1;
    in.admission.file_nonce = FileNonce{4, 5, 6};
    in.manifest = m;
    in.link = pair->listener;
    in.writer = ControlWriter::make(std::move(control->writer));
    in.sink = FolderSink::make(dst);
    in.progress = make_transfer_progress();
    // Returns although no data stream is ever opened: the refusal does not wait for the sender.
    auto result = co_await run_receiver(std::move(in));
    std::optional<transport::ControlFrame> told;
    auto peer = co_await pair->dialer->accept_bi();
    EXPECT_TRUE(peer);
    if (auto f = co_await transport::read_ctrl_frame(*peer->reader)) told = std::move(*f);
    co_return std::make_pair(std::move(result), std::move(told));
  };
  auto [result, told] = rt.block_on(run());
  ASSERT_FALSE(result);
  // The local result carries the system's reason for ENOSPC, while the frame to the sender,
  // checked below, has a code and a general text without it.
  EXPECT_EQ(result.error(), "create partial: " + core::IoError::from_errno(ENOSPC).message());
  ASSERT_TRUE(told);
  EXPECT_EQ(told->kind, static_cast<std::uint8_t>(MessageKind::ProtoError));
  auto why = proto_error_from_json(body_text(told->body));
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code, "io_error");
  EXPECT_EQ(why->message, "cannot open destination");
  for (const auto& e : fs::directory_iterator(dst)) ADD_FAILURE() << "left behind: " << e.path();
  pair->reset();
}

// A folder sink whose hashing or finalisation of a stored file fails with "injected".
class FailingSink final : public Sink {
 public:
  // Names the one call that fails; None lets every call through to the real sink.
  enum class Step { Hash, Finalize, None };
  FailingSink(std::shared_ptr<FolderSink> real, Step step) : real_(std::move(real)), step_(step) {}
  // Called on the finalizing thread before the move into place (Step::None: a sink that fails
  // nothing, watched).
  std::function<void()> before_finalize;
  // Apart from finalize and hash_file_blake3, the overrides pass straight through, so
  // reservations, partial files and journals are those of a real folder.
  void clear() override { real_->clear(); }
  std::expected<void, std::string> reserve(const Components& c, const FileManifest& m) override { return real_->reserve(c, m); }
  std::expected<PartialWriterPtr, core::IoError> open_fresh(const Components& c, std::uint64_t size) override {
    return real_->open_fresh(c, size);
  }
  std::expected<PartialWriterPtr, core::IoError> open_resume(const Components& c) override { return real_->open_resume(c); }
  std::expected<fs::path, core::IoError> finalize(const Components& c) override {
    // Returns before the hook and before the real sink, so the stored file is not moved into
    // place.
    if (step_ == Step::Finalize) return std::unexpected(core::IoError::other("injected"));
    // The hook runs on the calling thread and may block it. It is tested first because calling an
    // empty std::function throws.
    if (before_finalize) before_finalize();
    return real_->finalize(c);
  }
  IoResultVoid discard(const Components& c) override { return real_->discard(c); }
  std::expected<ResumeJournalPtr, core::IoError> load_journal(const Components& c, const FileManifest& m) override {
    return real_->load_journal(c, m);
  }
  fs::path destination_path(const Components& c) const override { return real_->destination_path(c); }
  std::vector<std::string> create_empty_dirs(std::span<const std::string> paths) override {
    return real_->create_empty_dirs(paths);
  }
  std::expected<Hash32, core::IoError> hash_file_blake3(const Components& c, const FileManifest& m) override {
    // Fails without reading the stored file, so the content plays no part in the error.
    if (step_ == Step::Hash) return std::unexpected(core::IoError::other("injected"));
    return real_->hash_file_blake3(c, m);
  }
  std::expected<fs::path, core::IoError> reserved_path(const Components& c) const override { return real_->reserved_path(c); }
  std::optional<fs::path> reserved_destination(std::string_view key) const override {
    return real_->reserved_destination(key);
  }

 private:
  std::shared_ptr<FolderSink> real_;
  Step step_;
};

// The sink's failures at the end of a file name the step, followed by the sink's own text.
TEST(ReceiverMain, HashAndFinalizeFailuresNameTheirStep) {
  struct Case {
    FailingSink::Step step;
    const char* error;
  };
  for (const auto& c : {Case{FailingSink::Step::Hash, "root hash: injected"},
                        Case{FailingSink::Step::Finalize, "finalize: injected"}}) {
    runtime::Runtime rt{runtime::Runtime::Options{4}};
    auto pair = test::make_pair(rt, test::LinkKind::Quic);
    ASSERT_TRUE(pair) << pair.error();
    auto dir = test::fresh_dir("failing");
    auto dst = dir / "dst";
    fs::create_directories(dst);
    // Written beside the destination folder and not in it, so the receiver finds no earlier copy
    // there.
    const auto one = one_chunk_file(dir / "one.bin", 3000, 2);
    const FileManifest& m = one.manifest;
    const FileNonce tag{3, 3, 3};
    auto run = [&]() -> boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>> {
      auto control = co_await pair->listener->open_bi();
      EXPECT_TRUE(control);
      ReceiverFileInputs in;
      in.admission.streams = 1;
      in.admission.file_nonce = tag;
      in.manifest = m;
      in.link = pair->listener;
      in.writer = ControlWriter::make(std::move(control->writer));
      in.sink = std::make_shared<FailingSink>(FolderSink::make(dst), c.step);
      in.progress = make_transfer_progress();
      auto file = runtime::spawn(co_await boost::asio::this_coro::executor, run_receiver(std::move(in)));
      auto peer = co_await pair->dialer->accept_bi();
      EXPECT_TRUE(peer);
      // Keeps the writer until the coroutine returns, so the data stream stays open and its end
      // cannot be what makes the file fail.
      auto data = co_await send_the_chunk(*pair, tag, one);
      std::optional<std::expected<std::string, std::string>> result;
      // Three layers to unwrap: the time limit, the join of the task, and the receiver's own
      // result. Either of the first two failing leaves the optional empty, which the test tells
      // apart from an error of the receiver.
      if (auto r = co_await runtime::within(file.join(), std::chrono::seconds(20)); r && *r) result = std::move(**r);
      co_return result;
    };
    auto result = rt.block_on(run());
    ASSERT_TRUE(result) << c.error;
    ASSERT_FALSE(*result) << c.error;
    EXPECT_EQ(result->error(), c.error);
    pair->reset();
  }
}

// A single-chunk file is ended (forced to disk, hashed, moved into place) in the write-out job
// of its chunk, before the receiver has even accounted the chunk; a pause that comes while that
// end runs is too late: the file is answered Done, and nothing of it stays behind but the file.
TEST(ReceiverMain, TheLastChunksJobEndsTheFileAndAPauseDuringItIsTooLate) {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  auto pair = test::make_pair(rt, test::LinkKind::Quic);
  ASSERT_TRUE(pair) << pair.error();
  auto dir = test::fresh_dir("lastjob");
  auto dst = dir / "dst";
  fs::create_directories(dst);
  const auto one = one_chunk_file(dir / "one.bin", 5000, 3);
  const FileManifest& m = one.manifest;
  const FileNonce tag{5, 6, 7};
  auto progress = make_transfer_progress();
  auto sink = std::make_shared<FailingSink>(FolderSink::make(dst), FailingSink::Step::None);
  // The two flags form a handshake: the hook raises finalizing and then waits, and the coroutine
  // sends the pause and then raises release. They are atomic because the two sides may run on
  // different threads.
  std::atomic<bool> finalizing{false};
  std::atomic<bool> release{false};
  // Starts at a value other than the expected 0, so a hook that never ran cannot pass the check.
  std::atomic<std::uint64_t> chunks_at_finalize{99};
  sink->before_finalize = [&] {
    // Taken before finalizing is raised, so the count belongs to the moment the end of the file
    // begins.
    chunks_at_finalize = progress->done_chunks.load();
    finalizing = true;
    // Holds the finalizing thread for at most 2000 * 5 ms, about 10 s, so a run that goes wrong
    // ends in failed checks and not in a hang.
    for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // Room for one request, so try_send below succeeds without a waiting reader. The receiver gets a
  // plain pointer to pause_rx, which is declared here to outlive the run.
  auto [pause_tx, pause_rx] = runtime::channel<PauseRequest>(1);
  struct Seen {
    std::vector<std::uint8_t> kinds;
    std::optional<std::expected<std::string, std::string>> result;
  };
  auto run = [&]() -> boost::asio::awaitable<Seen> {
    Seen seen;
    auto control = co_await pair->listener->open_bi();
    EXPECT_TRUE(control);
    ReceiverFileInputs in;
    in.admission.streams = 1;
    in.admission.file_nonce = tag;
    in.manifest = m;
    in.link = pair->listener;
    in.writer = ControlWriter::make(std::move(control->writer));
    in.sink = sink;
    in.progress = progress;
    in.pause_requests = &pause_rx;
    auto file = runtime::spawn(co_await boost::asio::this_coro::executor, run_receiver(std::move(in)));
    auto peer = co_await pair->dialer->accept_bi();
    EXPECT_TRUE(peer);
    if (auto f = co_await transport::read_ctrl_frame(*peer->reader)) seen.kinds.push_back(f->kind);
    auto data = co_await send_the_chunk(*pair, tag, one);
    // Waits, again for about 10 s at most, until the end of the file is under way. It uses the
    // runtime's timer, which suspends the coroutine and leaves the thread to the receiver.
    for (int i = 0; i < 2000 && !finalizing; ++i) co_await runtime::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(pause_tx.try_send(PauseRequest{}));
    co_await runtime::sleep_for(std::chrono::milliseconds(200));  // the receiver sees the pause meanwhile
    // Must come after the pause and the wait: released earlier, the file could be finished before
    // the pause arrived, and the test would not show which of the two wins.
    release = true;
    for (int i = 0; i < 2; ++i) {
      auto f = co_await runtime::within(transport::read_ctrl_frame(*peer->reader), std::chrono::seconds(20));
      if (!f || !*f) break;
      seen.kinds.push_back((**f).kind);
    }
    if (auto r = co_await runtime::within(file.join(), std::chrono::seconds(20)); r && *r) seen.result = std::move(**r);
    co_return seen;
  };
  auto seen = rt.block_on(run());
  release = true;
  EXPECT_TRUE(finalizing);
  // done_chunks is still 0 while the file is being moved into place, which shows that finalizing
  // does not wait for the chunk to be counted.
  EXPECT_EQ(chunks_at_finalize.load(), 0u) << "the file was ended outside its chunk's job";
  using K = MessageKind;
  EXPECT_EQ(seen.kinds, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(K::ResumeState), static_cast<std::uint8_t>(K::Ack),
                                                   static_cast<std::uint8_t>(K::Done)}));
  ASSERT_TRUE(seen.result);
  ASSERT_TRUE(*seen.result) << seen.result->error();
  // The file has its own name, with no number added, and the listing below holds nothing else: no
  // partial file and no journal.
  EXPECT_EQ(fs::path(**seen.result), dst / "one.bin");
  EXPECT_EQ(test::read_file(dst / "one.bin"), one.bytes);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dst)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"one.bin"});
  pair->reset();
}

}  // namespace
}  // namespace nilvo::agent
