// The receiver session against a scripted sender, and the peer speed-test receiver.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/recv/receiver_session.hpp"
#include "agent/recv/speed_test_receiver.hpp"
#include "agent/recv/tests/support/scripted_receiver.hpp"
#include "agent/recv/tests/support/two_peers.hpp"
#include "core/blake3_tree.hpp"
#include "runtime/timer.hpp"
#include "transport/frame.hpp"

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

FileManifest small_file(int i) {
  FileManifest m;
  m.name = "f" + std::to_string(i);
  m.size = 10;
  m.chunk_size = 65536;
  m.chunk_count = 1;
  return m;
}

struct Scripted {
  std::expected<void, std::string> result;
  std::optional<transport::ControlFrame> reply;  // first frame the receiver wrote back
};

// Opens the control stream, writes `first`, reads one frame back, and lets the session end.
Scripted script(runtime::Runtime& rt, testkit::LinkPair& pair, std::uint8_t kind, std::string body) {
  auto dir = test::fresh_dir("session");
  auto run = [&]() -> asio::awaitable<Scripted> {
    test::ScriptedReceiver receiver(co_await asio::this_coro::executor, pair, dir);
    auto control = co_await pair.dialer->open_bi();
    Scripted out;
    if (!control) co_return out;
    auto w = co_await transport::write_ctrl_frame(*control->writer, kind, body_bytes(body));
    EXPECT_TRUE(w);
    auto reply = co_await transport::read_ctrl_frame(*control->reader);
    if (reply) out.reply = std::move(*reply);
    out.result = co_await receiver.finish();
    co_return out;
  };
  return rt.block_on(run());
}

TEST(ReceiverSession, FirstFrameChecks) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::string body;
    const char* reply_code;  // nullptr: no reply
    const char* error;
  };
  Catalog too_many;
  for (int i = 0; i < 4097; ++i) too_many.files.push_back(small_file(i));
  Catalog bad_dirs;
  bad_dirs.files = {small_file(0)};
  bad_dirs.empty_dirs = {"../x"};
  const std::vector<Case> cases = {
      {"hello first", 1, write_hello(Hello{}), "bad_frame", "expected Catalog"},
      {"4097 files", 6, write_catalog(too_many), "bad_catalog", "bad catalog"},
      {"bad empty dirs", 6, write_catalog(bad_dirs), "bad_catalog", "bad catalog (empty dirs)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt{runtime::Runtime::Options{2}};
    auto pair = test::make_pair(rt, test::LinkKind::Quic);
    ASSERT_TRUE(pair) << pair.error();
    auto out = script(rt, *pair, c.kind, c.body);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error(), c.error);
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.reply->kind, 5);
    auto pe = proto_error_from_json(body_text(out.reply->body));
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->code, c.reply_code);
    pair->reset();
  }
}

// --- a next file's Hello and layer that arrive while a file is still being received ---------

constexpr std::int64_t kLayerChunk = 65536;
constexpr std::int64_t kLayerChunks = 3;

struct LayeredFile {
  std::string name;
  std::vector<std::vector<std::uint8_t>> chunks;
  std::vector<core::Hash32> cvs;
  FileManifest manifest;
  explicit LayeredFile(int seed) : name("layered" + std::to_string(seed) + ".bin") {
    std::vector<std::uint8_t> all;
    for (std::int64_t i = 0; i < kLayerChunks; ++i) {
      std::vector<std::uint8_t> c(static_cast<std::size_t>(kLayerChunk));
      for (std::size_t k = 0; k < c.size(); ++k) c[k] = static_cast<std::uint8_t>((k * 13 + i * 7 + seed * 101 + k / 509) & 0xff);
      cvs.push_back(*core::subtree_cv(c, static_cast<std::uint64_t>(i * kLayerChunk)));
      all.insert(all.end(), c.begin(), c.end());
      chunks.push_back(std::move(c));
    }
    manifest.name = name;
    manifest.size = kLayerChunk * kLayerChunks;
    manifest.chunk_size = kLayerChunk;
    manifest.chunk_count = kLayerChunks;
    manifest.root_hash = core::blake3_hash(all);
  }
  std::string content() const {
    std::string out;
    for (const auto& c : chunks) out.append(c.begin(), c.end());
    return out;
  }
};

// The next frame of `kind` on the control stream within `limit` (frames of other kinds are
// skipped); nothing when the stream ends or the time runs out.
asio::awaitable<std::optional<transport::ControlFrame>> frame_of(transport::LinkReader& r, MessageKind kind) {
  for (;;) {
    auto f = co_await transport::read_ctrl_frame(r);
    if (!f) co_return std::nullopt;
    if (f->kind == static_cast<std::uint8_t>(kind)) co_return std::move(*f);
  }
}
asio::awaitable<std::optional<transport::ControlFrame>> next_frame(transport::LinkReader& r, MessageKind kind,
                                                                   std::chrono::milliseconds limit) {
  auto got = co_await runtime::within(frame_of(r, kind), limit);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

asio::awaitable<void> write_frame(transport::LinkWriter& w, MessageKind kind, std::span<const std::uint8_t> body) {
  auto written = co_await transport::write_ctrl_frame(w, kind, body);
  const bool ok = written.has_value();
  EXPECT_TRUE(ok);
}

// The file's Hello (chunk values on, a layer following) and its layer.
asio::awaitable<void> announce(transport::LinkWriter& w, const LayeredFile& f, std::uint32_t index) {
  Hello hello;
  hello.manifest = f.manifest;
  hello.streams = 1;
  hello.cv = true;
  hello.cv_layer = true;
  co_await write_frame(w, MessageKind::Hello, body_bytes(write_hello(hello)));
  co_await write_frame(w, MessageKind::ChunkVerify, write_cv_layer(index, f.cvs));
}

asio::awaitable<void> write_chunks(transport::LinkWriter& w, const LayeredFile& f, std::int64_t from, std::int64_t to) {
  for (std::int64_t i = from; i < to; ++i) {
    auto written = co_await transport::write_chunk_frame(w, static_cast<std::uint64_t>(i), f.cvs[static_cast<std::size_t>(i)],
                                                         f.chunks[static_cast<std::size_t>(i)]);
    const bool ok = written.has_value();
    EXPECT_TRUE(ok);
  }
  (void)co_await w.flush();
}

// A sender whose next Hello and chunk layer reach the receiver before the file it is receiving
// has ended (they cross that file's Done): both wait while the file runs, and the layer is read
// after its own Hello, not from the control stream behind them.
TEST(ReceiverSession, ALayerThatArrivedDuringTheFileBeforeIsRead) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto pair = test::make_pair(rt, test::LinkKind::Quic);
  ASSERT_TRUE(pair) << pair.error();
  const auto dir = test::fresh_dir("layer-held");
  const LayeredFile first(1), second(2);
  struct Outcome {
    bool first_done = false;
    bool second_resumed = false;
    bool second_done = false;
    std::expected<void, std::string> session = std::unexpected(std::string("not run"));
  };
  auto run = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    test::ScriptedReceiver receiver(co_await asio::this_coro::executor, *pair, dir,
                                    [](ReceiverSessionInputs& in) { in.use_cv_layer = true; });
    auto control = co_await pair->dialer->open_bi();
    EXPECT_TRUE(control);
    if (!control) co_return out;
    auto& w = *control->writer;
    auto& r = *control->reader;
    Catalog catalog;
    catalog.transfer_id = std::string(32, 'c');
    catalog.files = {first.manifest, second.manifest};
    co_await write_frame(w, MessageKind::Catalog, body_bytes(write_catalog(catalog)));
    std::vector<std::uint64_t> wanted{0, 1};
    auto asking = receiver.requests().send(std::move(wanted));
    (void)co_await std::move(asking);
    const bool selected = (co_await next_frame(r, MessageKind::Select, std::chrono::seconds(20))).has_value();
    EXPECT_TRUE(selected);
    co_await announce(w, first, 0);
    const bool resumed = (co_await next_frame(r, MessageKind::ResumeState, std::chrono::seconds(20))).has_value();
    EXPECT_TRUE(resumed);
    auto data = co_await pair->dialer->open_bi();
    EXPECT_TRUE(data);
    if (!data) co_return out;
    co_await write_chunks(*data->writer, first, 0, 1);
    const bool acked = (co_await next_frame(r, MessageKind::Ack, std::chrono::seconds(20))).has_value();
    EXPECT_TRUE(acked);
    // The first file is under way and lacks chunks: the next file's Hello and layer come now.
    co_await announce(w, second, 1);
    co_await write_chunks(*data->writer, first, 1, kLayerChunks);
    (void)co_await data->writer->finish();
    out.first_done = (co_await next_frame(r, MessageKind::Done, std::chrono::seconds(20))).has_value();
    out.second_resumed = (co_await next_frame(r, MessageKind::ResumeState, std::chrono::seconds(10))).has_value();
    if (out.second_resumed) {
      auto more = co_await pair->dialer->open_bi();
      EXPECT_TRUE(more);
      if (more) {
        co_await write_chunks(*more->writer, second, 0, kLayerChunks);
        (void)co_await more->writer->finish();
        out.second_done = (co_await next_frame(r, MessageKind::Done, std::chrono::seconds(20))).has_value();
      }
    }
    receiver.requests().reset();
    (void)co_await w.finish();
    out.session = co_await receiver.finish();
    co_return out;
  };
  const auto out = rt.block_on(run());
  EXPECT_TRUE(out.first_done);
  EXPECT_TRUE(out.second_resumed) << "the second file's layer was left unread";
  EXPECT_TRUE(out.second_done);
  EXPECT_TRUE(out.session) << out.session.error();
  EXPECT_TRUE(test::read_file(dir / first.name) == first.content()) << "the first file arrived whole";
  EXPECT_TRUE(test::read_file(dir / second.name) == second.content()) << "the second file arrived whole";
  pair->reset();
}

asio::awaitable<void> send_test_streams(transport::LinkPtr link, int streams, std::size_t bytes) {
  std::string data(bytes, 'x');
  for (int i = 0; i < streams; ++i) {
    auto s = co_await link->open_bi();
    if (!s) co_return;
    auto w = co_await testkit::write_and_finish(*s->writer, data);
    (void)w;
  }
}

TEST(PeerSpeedTest, MeasuresWhatArrivesAndCanBeCancelled) {
  EXPECT_EQ(speed_test_stream_count(0), 1u);
  EXPECT_EQ(speed_test_stream_count(8), 8u);
  EXPECT_EQ(speed_test_stream_count(40), 16u);

  runtime::Runtime rt{runtime::Runtime::Options{4}};
  auto pair = test::make_pair(rt, test::LinkKind::Quic);
  ASSERT_TRUE(pair) << pair.error();
  auto progress = make_transfer_progress();
  progress->speedtest_bps.store(77);
  SpeedTestTimings quick;
  quick.accept_wait = std::chrono::milliseconds(500);
  // Three of four requested streams arrive: the test goes on with them after the wait.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sender = runtime::spawn(ex, send_test_streams(pair->dialer, 3, 1 << 20));
    co_await receive_speed_test(-1, 4, pair->listener, progress, quick);
    co_await sender.join();
  }());
  EXPECT_EQ(progress->total_bytes.load(), 0u);  // a negative size shows 0
  EXPECT_EQ(progress->done_bytes.load(), 3u << 20);
  EXPECT_GT(progress->speedtest_bps.load(), 0u);
  EXPECT_NE(progress->speedtest_bps.load(), 77u);
  EXPECT_FALSE(progress->speedtest_active.load());

  // Cancelled while waiting for streams: the earlier result stays.
  progress->speedtest_bps.store(55);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto cancel = [](TransferProgressPtr p) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      p->speedtest_cancel_requested.store(true);
    };
    auto c = runtime::spawn(ex, cancel(progress));
    co_await receive_speed_test(1000, 1, pair->listener, progress, quick);
    co_await c.join();
  }());
  EXPECT_EQ(progress->speedtest_bps.load(), 55u);
  EXPECT_FALSE(progress->speedtest_active.load());
  pair->reset();
}

}  // namespace
}  // namespace nilvo::agent
