// Which web seed a file gets (the catalog's, else the receiver's own URL for a one-file
// selection), the blocked-target notice, and a session whose only file comes from the
// receiver's own mirror while the sender sends no data at all.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <random>

#include "agent/recv/hello_admission.hpp"
#include "agent/recv/receiver_session.hpp"
#include "agent/recv/tests/support/env_guard.hpp"
#include "agent/recv/tests/support/fixed_resolver.hpp"
#include "agent/recv/tests/support/range_server.hpp"
#include "agent/recv/tests/support/scripted_receiver.hpp"
#include "agent/recv/tests/support/two_peers.hpp"
#include "agent/sink/sink.hpp"
#include "core/blake3_tree.hpp"
#include "runtime/events.hpp"
#include "transport/frame.hpp"

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using test::EnvGuard;

// Runs web_seed_candidate as a pure lookup over its four inputs. The catalog entry at the file's
// index is trimmed and wins whatever the selection count is. If that entry is missing or blank,
// the receiver's own URL is used when exactly one file is selected. With index 3, a one-entry list
// and two selected files, neither source applies and the result is nullopt.
TEST(WebSeedChoice, CatalogFirstThenOverrideForOneFile) {
  const std::optional<std::string> mine = "http://mirror.example/clip.mov";
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::vector<std::string> seeds;
    std::uint64_t index;
    std::size_t selected;
    std::optional<std::string> override_url;
    // nullopt means the file gets no web seed. It is distinct from an empty string, which the
    // function must not return even when the override itself is empty.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"catalog seed trimmed", {"  http://a.example/x \t"}, 0, 1, mine, "http://a.example/x"},
      {"catalog seed wins for two files too", {"", "http://b.example/y"}, 1, 2, mine, "http://b.example/y"},
      {"missing entry, one file", {}, 0, 1, mine, mine},
      {"blank entry, one file", {"   "}, 0, 1, mine, mine},
      {"override kept as given", {}, 0, 1, std::string(" http://m.example/ "), std::string(" http://m.example/ ")},
      {"two files: never the override", {"   "}, 0, 2, mine, none},
      {"no selection count yet", {}, 0, 0, mine, none},
      {"no override", {}, 0, 1, none, none},
      {"empty override counts as none", {}, 0, 1, std::string(), none},
      {"index beyond the list", {"http://a.example/x"}, 3, 2, mine, none},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // name tells which row failed.
    EXPECT_EQ(web_seed_candidate(c.seeds, c.index, c.selected, c.override_url), c.want) << c.name;
  }
}

// The setter and getter are free functions over shared state, so the order of calls matters: each
// read checks the set just before it. Empty text is turned into nullopt on the way in, which lets
// readers test for presence alone.
TEST(WebSeedChoice, OverrideCellNeverHoldsEmptyText) {
  set_web_seed_override(std::string("http://m.example/f"));
  EXPECT_EQ(web_seed_override(), "http://m.example/f");
  set_web_seed_override(std::string());
  EXPECT_EQ(web_seed_override(), std::nullopt);
  // Padding survives here, unlike in a catalog seed, which web_seed_candidate trims.
  set_web_seed_override(std::string(" x "));
  EXPECT_EQ(web_seed_override(), " x ");  // stored unchanged
  // Besides checking the explicit clear, this leaves the shared cell unset, so no URL from this
  // test carries over to later tests in the same process.
  set_web_seed_override(std::nullopt);
  EXPECT_EQ(web_seed_override(), std::nullopt);
}

// Gives a row full control over what its host resolves to. A made-up name can thus have a public
// and a loopback address at once, with no DNS involved.
SeedResolver fixed(std::vector<std::string> addrs) { return test::fixed_resolver(std::move(addrs)); }

TEST(WebSeedChoice, BlockedTargetIsDroppedWithNotice) {
  // The loopback rows depend on this switch being off, since turning it on makes loopback targets
  // acceptable.
  EnvGuard allow("NILVO_WEBSEED_ALLOW_LOCAL", nullptr);
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  Catalog cat;
  // Two entries make both index 0 and index 1 valid for the rows below. The entries keep their
  // defaults, so the row's override is the sole source of a URL.
  cat.files.resize(2);
  struct Case {
    const char* name;
    std::uint64_t index;
    std::size_t selected;
    std::optional<std::string> override_url;
    std::vector<std::string> addrs;
    std::optional<std::string> want;
    const char* notice;  // expected stderr, "" for nothing
  };
  // One blocked address is enough to drop a seed, even next to a public one. The notice shows a
  // cleaned form of the URL: the escape byte is removed while the printable characters after it
  // stay, and everything from the question mark on is cut, which keeps credentials and signatures
  // out of the log. In the last row two files are selected, so there is no candidate to judge and
  // hence no notice.
  const Case cases[] = {
      {"private mirror passes", 0, 1, "http://10.0.0.5/x", {"10.0.0.5"}, "http://10.0.0.5/x", ""},
      {"loopback dropped", 0, 1, "https://127.0.0.1/x", {"127.0.0.1"}, std::nullopt,
       "[receiver] ignoring web-seed URL (blocked target): https://127.0.0.1/x\n"},
      {"shared space dropped", 0, 1, "http://100.64.1.1/x", {"100.64.1.1"}, std::nullopt,
       "[receiver] ignoring web-seed URL (blocked target): http://100.64.1.1/x\n"},
      {"other scheme dropped", 0, 1, "ftp://10.0.0.5/x", {"10.0.0.5"}, std::nullopt,
       "[receiver] ignoring web-seed URL (blocked target): ftp://10.0.0.5/x\n"},
      {"public and loopback dropped", 0, 1, "http://seed.example/x", {"8.8.8.8", "127.0.0.1"}, std::nullopt,
       "[receiver] ignoring web-seed URL (blocked target): http://seed.example/x\n"},
      {"control characters are not echoed", 0, 1, std::string("http://127.0.0.1/\x1b[2Jx"), {"127.0.0.1"},
       std::nullopt, "[receiver] ignoring web-seed URL (blocked target): http://127.0.0.1/[2Jx\n"},
      {"a presigned URL's query is not shown", 0, 1,
       "http://127.0.0.1:9000/b/k?X-Amz-Credential=AK%2F20231114&X-Amz-Signature=0123abcd", {"127.0.0.1"},
       std::nullopt, "[receiver] ignoring web-seed URL (blocked target): http://127.0.0.1:9000/b/k\n"},
      {"two files: nothing tried, nothing printed", 1, 2, "https://127.0.0.1/x", {"127.0.0.1"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // A new recorder for each row keeps one row's notice out of the next row's exact comparison.
    runtime::EventRecorder recorder;
    auto got = rt.block_on(filter_web_seeds(cat, c.index, c.selected, c.override_url, fixed(c.addrs)));
    auto log = recorder.text();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(log, c.notice) << c.name;
  }
}

// --- one file pulled from the receiver's own mirror --------------------------------------------

constexpr std::int64_t kChunk = 64 * 1024;

// Random content together with the hashes and manifest that describe it. The members must agree
// with one another, because the receiver checks downloaded chunks against cvs and learns the
// file's shape from manifest.
struct MirrorFile {
  std::string content;
  std::vector<core::Hash32> cvs;
  FileManifest manifest;
  explicit MirrorFile(std::uint64_t size) {
    // Seeding with the size makes the content repeatable: the same size gives the same bytes on
    // every run.
    std::mt19937_64 rng(size);
    content.resize(size);
    for (auto& c : content) c = static_cast<char>(rng());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
    for (std::uint64_t off = 0; off < size; off += kChunk) {
      // The last chunk may be short. For 5 * 65536 + 123 = 327803 bytes the loop ends at offset
      // 327680 with n = 123, giving six values.
      auto n = std::min<std::uint64_t>(kChunk, size - off);
      // The byte offset is part of the input because BLAKE3 mixes a block's position into its
      // chaining value. Equal bytes at another offset would give another value.
      cvs.push_back(*core::subtree_cv(std::span<const std::uint8_t>(bytes + off, n), off));
    }
    manifest.name = "clip.bin";
    manifest.size = static_cast<std::int64_t>(size);
    manifest.chunk_size = kChunk;
    manifest.chunk_count = static_cast<std::int64_t>(cvs.size());
    manifest.root_hash = core::blake3_hash(std::span<const std::uint8_t>(bytes, size));
  }
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Collects both ends' view of one session, so that a test can tell a receiver failure from a
// problem on the scripted sender's side.
struct MirrorOutcome {
  // Starts as an error so that leaving early, before the receiver's result is collected, cannot
  // look like success.
  std::expected<void, std::string> receiver = std::unexpected(std::string("not run"));
  // Stays empty if the control stream ends first, the peer reports an error, or the Done body does
  // not parse.
  std::optional<Done> done;
  std::string sender_error;
};

// A scripted sender offers `catalog` (the mirrored file first), sends its Hello with the chunk
// layer once the receiver selects it, opens one data stream that carries nothing and waits for
// the receiver's Done. The receiver asks for `request`.
MirrorOutcome run_mirror_session(runtime::Runtime& rt, testkit::LinkPair& pair, const std::filesystem::path& dir,
                                 const MirrorFile& file, Catalog catalog, std::vector<std::uint64_t> request,
                                 std::string override_url, TransferShapePtr shape) {
  // The coroutine captures this function's parameters by reference. That holds because block_on
  // returns after the coroutine has ended, while run and the parameters are still alive.
  auto run = [&]() -> asio::awaitable<MirrorOutcome> {
    MirrorOutcome out;
    test::ScriptedReceiver receiver(co_await asio::this_coro::executor, pair, dir, [&](ReceiverSessionInputs& in) {
      // Must go with hello.cv_layer below: the per-chunk values sent after the Hello are what
      // mirror chunks can be checked against.
      in.use_cv_layer = true;
      in.web_seed_override = override_url;
      in.admitted = shape;
    });
    // Keeps the latest text, as each call overwrites the one before. Apart from a failed open, the
    // script carries on after a failure.
    auto fail = [&](std::string text) { out.sender_error = std::move(text); };
    auto control = co_await pair.dialer->open_bi();
    if (!control) {
      fail("open control");
      co_return out;
    }
    auto& w = *control->writer;
    auto& r = *control->reader;
    auto cat_body = write_catalog(catalog);
    // A view into cat_body, which therefore has to stay a named local until the write has
    // completed. The Hello and layer buffers follow the same pattern.
    auto cat_bytes = bytes_of(cat_body);
    auto cat_written = co_await transport::write_ctrl_frame(w, MessageKind::Catalog, cat_bytes);
    if (!cat_written) fail("write catalog");
    auto queueing = receiver.requests().send(std::move(request));
    auto queued = co_await std::move(queueing);
    (void)queued;
    // The receiver's Select.
    for (;;) {
      auto f = co_await transport::read_ctrl_frame(r);
      if (!f) {
        fail("read select");
        break;
      }
      // Frames of other kinds are read and skipped, so the script does not depend on what the
      // receiver sends before its Select.
      if (f->kind == static_cast<std::uint8_t>(MessageKind::Select)) break;
    }
    Hello hello;
    hello.manifest = file.manifest;
    // Promises one data stream, matching the single open_bi for data further down and the count
    // the first session test expects in shape.
    hello.streams = 1;
    hello.cv = true;
    hello.cv_layer = true;
    auto hello_body = write_hello(hello);
    auto hello_bytes = bytes_of(hello_body);
    // The layer is labelled with file index 0, which is why the mirrored file has to be first in
    // the catalog.
    auto layer = write_cv_layer(0, file.cvs);
    std::span<const std::uint8_t> layer_bytes(layer);
    auto hello_written = co_await transport::write_ctrl_frame(w, MessageKind::Hello, hello_bytes);
    auto layer_written = co_await transport::write_ctrl_frame(w, MessageKind::ChunkVerify, layer_bytes);
    if (!hello_written || !layer_written) fail("write hello");
    // ResumeState, then one empty data stream, then the Done.
    for (;;) {
      auto f = co_await transport::read_ctrl_frame(r);
      if (!f) {
        fail("read resume");
        break;
      }
      if (f->kind == static_cast<std::uint8_t>(MessageKind::ResumeState)) break;
    }
    // Finishing the stream without writing keeps the promise of one stream while delivering no
    // file bytes, so a completed file must have got them elsewhere.
    auto data = co_await pair.dialer->open_bi();
    if (data) {
      auto finished = co_await data->writer->finish();
      (void)finished;
    }
    for (;;) {
      auto f = co_await transport::read_ctrl_frame(r);
      // The stream ending here is not recorded as a sender error. It shows up as an empty done,
      // which the two-file test accepts.
      if (!f) break;
      if (f->kind == static_cast<std::uint8_t>(MessageKind::Done)) {
        auto d = peer_reply_from_json(std::string_view(reinterpret_cast<const char*>(f->body.data()), f->body.size()));
        if (d) out.done = *d;
        break;
      }
      if (f->kind == static_cast<std::uint8_t>(MessageKind::ProtoError)) {
        fail(read_peer_error(std::string_view(reinterpret_cast<const char*>(f->body.data()), f->body.size())));
        break;
      }
    }
    // Nothing more will be requested or sent, so the request queue and the control stream are both
    // ended before the receiver's result is awaited.
    receiver.requests().reset();
    auto finished = co_await w.finish();
    (void)finished;
    out.receiver = co_await receiver.finish();
    co_return out;
  };
  return rt.block_on(run());
}

class MirrorSession : public ::testing::Test {
 protected:
  // Declared before pair, so it is destroyed after it and the links do not outlive the runtime
  // they were made with.
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  testkit::LinkPair pair;
  void SetUp() override {
    auto p = testkit::make_https_link_pair(rt);
    ASSERT_TRUE(p) << p.error();
    pair = std::move(*p);
  }
  void TearDown() override { pair.reset(); }
};

TEST_F(MirrorSession, OneSelectedFileComesFromTheReceiversMirror) {
  // The mirror runs on this machine, so without the switch its URL would be dropped as a blocked
  // target.
  EnvGuard allow("NILVO_WEBSEED_ALLOW_LOCAL", "1");
  EnvGuard secs("NILVO_WEBSEED_PULL_SECS", nullptr);
  // Five full chunks and a 123-byte tail, so the pull also covers a last range shorter than
  // kChunk.
  MirrorFile file(5 * kChunk + 123);
  test::RangeServer server(file.content);
  Catalog catalog;
  catalog.transfer_id = "t1";
  catalog.files = {file.manifest};
  auto dir = test::fresh_dir("mirror");
  auto shape = std::make_shared<TransferShape>();
  auto out = run_mirror_session(rt, pair, dir, file, catalog, {0}, server.url("/clip.bin"), shape);
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  EXPECT_EQ(out.sender_error, "");
  ASSERT_TRUE(out.done);
  EXPECT_TRUE(out.done->ok);
  EXPECT_GE(server.requests(), 1u);  // every byte came from the mirror: the sender sent none
  EXPECT_EQ(test::read_file(dir / "clip.bin"), file.content);
  EXPECT_EQ(shape->max_chunk_size.load(), static_cast<std::uint64_t>(kChunk));
  // The stream is counted although it carried nothing.
  EXPECT_EQ(shape->data_streams.load(), 1u);
}

TEST_F(MirrorSession, TwoSelectedFilesNeverUseTheReceiversMirror) {
  // With local targets allowed, the zero requests below are due to the two-file rule and not to
  // the address filter.
  EnvGuard allow("NILVO_WEBSEED_ALLOW_LOCAL", "1");
  MirrorFile file(3 * kChunk);
  test::RangeServer server(file.content);
  // Differs from the first entry in name alone. The script sends a Hello for index 0 and none for
  // this one.
  FileManifest other = file.manifest;
  other.name = "other.bin";
  Catalog catalog;
  catalog.files = {file.manifest, other};
  auto dir = test::fresh_dir("mirror2");
  // The sender sends no data either: without the mirror the file cannot complete.
  auto out = run_mirror_session(rt, pair, dir, file, catalog, {0, 1}, server.url("/clip.bin"), nullptr);
  EXPECT_EQ(server.requests(), 0u);
  // Accepts either no Done at all or one that reports failure.
  EXPECT_FALSE(out.done && out.done->ok);
}

}  // namespace
}  // namespace nilvo::agent
