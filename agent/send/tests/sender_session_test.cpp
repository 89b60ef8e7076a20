// The sender session against a small scripted receiver over a real QUIC link pair.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/base/sas_gate.hpp"
#include "agent/control/chunk_bitmap.hpp"
#include "agent/control/control_keepalive.hpp"
#include "agent/control/messages.hpp"
#include "agent/send/catalog_send.hpp"
#include "agent/send/send_list.hpp"
#include "agent/send/sender_session.hpp"
#include "core/classify.hpp"
#include "core/crypto.hpp"
#include "core/integrity.hpp"
#include "runtime/channel.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "tests/testkit/link_pair.hpp"

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using transport::ChunkFrame;
using transport::MessageKind;

constexpr std::int64_t kChunk = 4 * 1024 * 1024;

TEST(SendSessionHelpers, SizesAndSelections) {
  EXPECT_EQ(plan_limit_notice("big.iso", 1536, "Free", 1048576),
            "\"big.iso\" (1.5 KB) exceeds your Free plan limit (1.0 MB) — not shared. Upgrade at "
            "https://nilvo.app/pricing");
  EXPECT_EQ(select_indices(Select{.all = true}, 3), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(select_indices(Select{.indices = {2, 0}}, 3), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(select_indices(Select{.indices = {2, 0, 2}}, 3), std::nullopt);
  EXPECT_EQ(select_indices(Select{.indices = {5}}, 3), std::nullopt);
  EXPECT_EQ(select_indices(Select{}, 3), (std::vector<std::size_t>{}));
}

// --- scripted receiver ----------------------------------------------------------------------

struct Script {
  std::vector<std::uint64_t> files;   // one Select per file, in this order
  std::vector<std::string> features = {"redial", "cv"};
  bool hold_chunk_one = false;        // ResumeState claims chunk 1 of each file
  std::string bad_bitmap;             // sent instead of a real ResumeState when set
  bool pause_after_first_ack = false; // ProtoError "paused" after the first Ack
  bool vanish_after_catalog = false;  // the link closes without a selection or an end of stream
  std::vector<std::string> raw_selects;  // written back to back as the only Selects when set; the
                                         // reply (the first frame but a Hello) is kept
  bool ask_ahead = false;                // every file's Select written before the first Hello
  std::function<void()> on_hello;     // run as each Hello arrives (the host changes its catalog)
  bool keep_taking = false;           // never pauses nor answers: reads the data until it stops coming
  int leave_at_hello = -1;            // at the Hello of its n-th Select (from 0): ends its side of the
                                      // control stream in place of the ResumeState
};

struct Outcome {
  std::map<std::string, std::string> files;  // name -> bytes received (resumed chunks zeroed)
  std::vector<Hello> hellos;
  std::size_t streams_seen = 0;
  std::vector<std::size_t> streams_before_resume;  // per file: data streams there before its ResumeState
  std::string error;
  std::string reply;  // to a raw Select: "<code>: <message>" of a ProtoError, or what came instead
  std::chrono::steady_clock::duration reply_after{};
};

asio::awaitable<void> accept_data(transport::LinkPtr link,
                                  runtime::Sender<std::pair<std::array<std::uint8_t, 16>, ChunkFrame>> out,
                                  transport::ChunkLayout layout, std::shared_ptr<std::size_t> seen) {
  for (;;) {
    auto s = co_await link->accept_bi();
    if (!s) co_return;
    ++*seen;
    auto reader = std::shared_ptr<transport::LinkReader>(std::move(s->reader));
    auto one = [](std::shared_ptr<transport::LinkReader> r, auto out,
                  transport::ChunkLayout layout) -> asio::awaitable<void> {
      std::array<std::uint8_t, 16> tag{};
      if (!co_await transport::read_exact(*r, std::span<std::uint8_t>(tag))) co_return;
      for (;;) {
        auto f = co_await transport::read_chunk_frame(*r, layout, 64 << 20);
        if (!f) co_return;
        if (!out.try_send(std::pair{tag, std::move(*f)})) co_return;
      }
    };
    auto body = one(reader, out, layout);
    runtime::spawn_detached(co_await asio::this_coro::executor, std::move(body));
  }
}

// The sender's next control frame but its keep-alives (as a receiver's control reader takes them).
asio::awaitable<transport::IoResult<transport::ControlFrame>> next_frame(transport::LinkReader& r) {
  for (;;) {
    auto frame = co_await transport::read_ctrl_frame(r);
    if (!frame || !is_keep_alive(*frame)) co_return frame;
  }
}

asio::awaitable<Outcome> run_script(transport::LinkPtr link, Script script, std::int64_t chunk_size) {
  Outcome out;
  auto fail = [&](std::string e) {
    out.error = std::move(e);
    return out;
  };
  auto ctl = co_await link->accept_bi();
  if (!ctl) co_return fail("accept control: " + ctl.error());
  auto& r = *ctl->reader;
  auto& w = *ctl->writer;
  auto first = co_await next_frame(r);
  if (!first || first->kind != 6) co_return fail("no catalog");
  auto catalog = catalog_from_json(body_text(first->body));
  if (!catalog) co_return fail(catalog.error());
  if (script.vanish_after_catalog) {
    link->close(0, {});
    co_return out;
  }
  if (!script.raw_selects.empty()) {
    const auto asked = std::chrono::steady_clock::now();
    for (const auto& body : script.raw_selects) {
      if (!co_await transport::write_ctrl_frame(w, MessageKind::Select, body_bytes(body))) co_return fail("write select");
    }
    auto reply = co_await next_frame(r);
    while (reply && reply->kind == 1) reply = co_await next_frame(r);
    out.reply_after = std::chrono::steady_clock::now() - asked;
    if (!reply) {
      out.reply = "read failed";
    } else if (reply->kind == 5) {
      auto pe = proto_error_from_json(body_text(reply->body));
      out.reply = pe ? pe->code + ": " + pe->message : "unreadable ProtoError";
    } else {
      out.reply = "kind " + std::to_string(reply->kind);
    }
    (void)co_await w.finish();
    co_return out;
  }
  const bool zstd = std::find(script.features.begin(), script.features.end(), "zstd") != script.features.end();
  const auto layout = zstd ? transport::ChunkLayout::Coded : transport::ChunkLayout::Plain;
  auto [chunks_tx, chunks] = runtime::unbounded_channel<std::pair<std::array<std::uint8_t, 16>, ChunkFrame>>();
  auto seen = std::make_shared<std::size_t>(0);
  auto acceptor = runtime::spawn(co_await asio::this_coro::executor, accept_data(link, chunks_tx, layout, seen));
  chunks_tx.reset();

  const auto ask = [&](std::uint64_t index) -> asio::awaitable<bool> {
    const std::string sel = write_select(Select{.indices = {index}, .features = script.features});
    co_return (co_await transport::write_ctrl_frame(w, MessageKind::Select, body_bytes(sel))).has_value();
  };
  if (script.ask_ahead) {
    for (auto index : script.files) {
      if (!co_await ask(index)) co_return fail("write select");
    }
  }
  for (auto index : script.files) {
    // Streams of this file arrive from the Select on; the last file's all came before its ResumeState.
    const std::size_t at_select = *seen;
    if (!script.ask_ahead && !co_await ask(index)) co_return fail("write select");
    auto hf = co_await next_frame(r);
    if (!hf || hf->kind != 1) co_return fail("no hello");
    auto hello = hello_from_json(body_text(hf->body));
    if (!hello) co_return fail(hello.error());
    out.hellos.push_back(*hello);
    if (script.on_hello) script.on_hello();
    if (static_cast<int>(out.hellos.size()) == script.leave_at_hello + 1) break;
    const auto& m = hello->manifest;
    {
      // The sender opens the file's data streams while the ResumeState is on its way.
      const auto want = static_cast<std::size_t>(std::max<std::int64_t>(hello->streams, 0));
      for (int i = 0; i < 300 && *seen - at_select < want; ++i) co_await runtime::sleep_for(std::chrono::milliseconds(10));
      out.streams_before_resume.push_back(*seen - at_select);
    }
    std::vector<std::uint8_t> have(bitmap_len(m.chunk_count));
    if (script.hold_chunk_one && m.chunk_count > 1) bitmap_set(have, 1);
    std::string rs = script.bad_bitmap.empty() ? write_resume_state(have)
                                               : R"({"haveBitmap":")" + script.bad_bitmap + R"("})";
    if (!co_await transport::write_ctrl_frame(w, MessageKind::ResumeState, body_bytes(rs)))
      co_return fail("write resume");
    if (!script.bad_bitmap.empty()) co_return out;
    if (script.keep_taking) {
      for (;;) {
        auto got = co_await runtime::within(chunks.recv(), std::chrono::seconds(6));
        if (!got || !*got) break;
      }
      acceptor.abort();
      co_return out;
    }
    std::string data(static_cast<std::size_t>(m.size), '\0');
    auto missing = missing_chunks(have, m.chunk_count);
    std::set<std::uint64_t> want(missing.begin(), missing.end());
    std::vector<core::Hash32> cvs(static_cast<std::size_t>(m.chunk_count));
    std::int64_t high = m.chunk_count - static_cast<std::int64_t>(want.size());
    bool acked_one = false;
    while (!want.empty()) {
      auto item = co_await chunks.recv();
      if (!item) co_return fail("data streams ended early");
      auto& [tag, frame] = *item;
      if (core::hex_encode(std::span<const std::uint8_t>(tag)) != hello->file_nonce) continue;
      if (!want.contains(frame.index)) continue;  // duplicate
      std::vector<std::uint8_t> plain = frame.payload;
      if (frame.compressed) {
        plain.resize(static_cast<std::size_t>(chunk_size));
        const auto n = ZSTD_decompress(plain.data(), plain.size(), frame.payload.data(), frame.payload.size());
        if (ZSTD_isError(n)) co_return fail("zstd");
        plain.resize(n);
      }
      const auto mode = hello->cv ? core::ChunkValueMode::ChainingValue : core::ChunkValueMode::Hash;
      auto v = core::chunk_value(mode, plain, frame.index, static_cast<std::uint64_t>(m.chunk_size));
      if (!v || *v != frame.value) co_return fail("chunk hash mismatch");
      std::copy(plain.begin(), plain.end(), data.begin() + static_cast<std::ptrdiff_t>(frame.index * m.chunk_size));
      want.erase(frame.index);
      const std::string ack = write_ack(Ack{static_cast<std::int64_t>(frame.index), ++high, std::nullopt});
      if (!co_await transport::write_ctrl_frame(w, MessageKind::Ack, body_bytes(ack))) co_return fail("ack");
      if (script.pause_after_first_ack && !acked_one) {
        acked_one = true;
        const std::string pe = write_proto_error({"paused", "paused by client"});
        (void)co_await transport::write_ctrl_frame(w, MessageKind::ProtoError, body_bytes(pe));
        break;
      }
    }
    if (script.pause_after_first_ack) break;
    out.files[m.name] = data;
    const std::string done = write_done(Done{.ok = true, .root_hash = m.root_hash});
    if (!co_await transport::write_ctrl_frame(w, MessageKind::Done, body_bytes(done))) co_return fail("done");
  }
  out.streams_seen = *seen;
  (void)co_await w.finish();
  // Wait for the sender to end the control stream too.
  std::array<std::uint8_t, 64> sink{};
  for (;;) {
    auto n = co_await r.read(sink);
    if (!n || *n == 0) break;
  }
  acceptor.abort();
  co_return out;
}

enum class Kind { Quic, Https, Bonded };

class SendSession : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nilvo-send-session-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    set_sas_confirm_handler([](SasPrompt) -> asio::awaitable<bool> { co_return true; });
    auto p = GetParam() == Kind::Quic    ? testkit::make_quic_link_pair(rt)
             : GetParam() == Kind::Https ? testkit::make_https_link_pair(rt)
                                         : testkit::make_bonded_link_pair(rt);
    ASSERT_TRUE(p) << p.error();
    pair = std::move(*p);
    host = new_host_state();
  }
  void TearDown() override {
    reset_sas_gate_for_tests();
    unsetenv("NILVO_TEST_KILL_SUBFLOW_AFTER");
    unsetenv("NILVO_STREAMS");
    pair.reset();
    fs::remove_all(root);
  }
  std::string add_file(const std::string& name, std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    std::ofstream(root / name, std::ios::binary) << content;
    auto built = build_catalog(*host, (root / name).string());
    EXPECT_TRUE(built);
    hash_files(host, built->jobs);
    return content;
  }
  std::pair<std::expected<void, std::string>, Outcome> run(Script script, SenderOptions opt = {}) {
    SessionLink session;
    session.link = pair.dialer;
    session.role = 0;
    session.sas = "12345678";
    auto progress_copy = progress;
    auto work = [&]() -> asio::awaitable<std::pair<std::expected<void, std::string>, Outcome>> {
      auto ex = co_await asio::this_coro::executor;
      auto rx = runtime::spawn(ex, run_script(pair.listener, script, kChunk));
      auto sent = co_await run_sender("ROOM", session, host, progress_copy, opt);
      auto got = co_await rx.join();
      Outcome lost;
      lost.error = "receiver aborted";
      co_return std::pair{sent, got ? *got : lost};
    };
    return rt.block_on(work());
  }

  runtime::Runtime rt{runtime::Runtime::Options{4}};
  testkit::LinkPair pair;
  fs::path root;
  HostStatePtr host;
  std::shared_ptr<TransferProgress> progress = make_transfer_progress();
};

TEST_P(SendSession, FilesOneSelectAtATimeArriveWholeAndCountTheReceiver) {
  const auto a = add_file("a.bin", 2 * kChunk + 1000);
  const auto b = add_file("b.txt", 5000);
  setenv("NILVO_STREAMS", "1", 1);
  Script script;
  script.files = {0, 1};
  script.hold_chunk_one = true;
  auto [sent, got] = run(script);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.hellos.size(), 2u);
  // One stream per subflow (the bonded pair has two), and never more than the file's chunks.
  EXPECT_EQ(got.hellos[0].streams, GetParam() == Kind::Bonded ? 2 : 1);
  EXPECT_EQ(got.hellos[1].streams, 1);
  // Each file's streams were opened before its ResumeState was written.
  EXPECT_EQ(got.streams_before_resume, (std::vector<std::size_t>{
                                           static_cast<std::size_t>(got.hellos[0].streams), 1}));
  EXPECT_TRUE(got.hellos[0].cv);
  EXPECT_FALSE(got.hellos[1].cv);  // one chunk
  EXPECT_EQ(got.hellos[0].file_nonce.size(), 32u);
  EXPECT_NE(got.hellos[0].file_nonce, got.hellos[1].file_nonce);
  // Chunk 1 was held by the receiver: not sent.
  auto expect_a = a;
  std::fill(expect_a.begin() + kChunk, expect_a.begin() + 2 * kChunk, '\0');
  EXPECT_TRUE(got.files["a.bin"] == expect_a);
  EXPECT_EQ(got.files["b.txt"], b);
  // One file per Select still counts as a completed receiver, once.
  EXPECT_EQ(progress->completed_transfers.load(), 1u);
}

// A receiver that asks for its files ahead (each Select written before the first Hello) gets them
// one after the other, whole, as one that asks after each file does.
TEST_P(SendSession, SelectsWrittenAheadAreServedInTheirOrder) {
  const auto a = add_file("a.bin", 2 * kChunk + 1000);
  const auto b = add_file("b.txt", 5000);
  Script script;
  script.files = {1, 0};
  script.ask_ahead = true;
  auto [sent, got] = run(script);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.hellos.size(), 2u);
  EXPECT_EQ(got.hellos[0].manifest.name, "b.txt");
  EXPECT_EQ(got.hellos[1].manifest.name, "a.bin");
  EXPECT_TRUE(got.files["a.bin"] == a);
  EXPECT_EQ(got.files["b.txt"], b);
  EXPECT_EQ(progress->completed_transfers.load(), 1u);
}

// Files of one chunk go on the control stream's subflow of a bonded link, a larger file on the
// extra subflows.
TEST_P(SendSession, OneChunkFilesTravelTheControlSubflow) {
  if (GetParam() != Kind::Bonded) GTEST_SKIP() << "one subflow";
  const auto small = add_file("small.bin", 5000);
  const auto big = add_file("big.bin", 2 * kChunk + 1000);
  setenv("NILVO_STREAMS", "1", 1);
  Script script;
  script.files = {0, 1};
  auto [sent, got] = run(script);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.files["small.bin"], small);
  EXPECT_EQ(got.files["big.bin"], big);
  // By subflow, in slot order: the small file with its frame and tag on the first, the big
  // file's chunks on the other.
  const auto lanes = transport::lanes_of(*pair.dialer)->subflow_list();
  ASSERT_EQ(lanes.size(), 2u);
  EXPECT_GE(lanes[0].bytes, small.size());
  EXPECT_LT(lanes[0].bytes, small.size() + 1000);
  EXPECT_GE(lanes[1].bytes, big.size());
}

TEST_P(SendSession, CompressedChunksAndAnInjectedSubflowDrop) {
  // Enough chunks that some are still left when the dropped subflow's end is seen: with fewer,
  // the other subflow may finish the file first and no replacement is needed.
  std::string text(8 * kChunk, 'x');
  std::ofstream(root / "t.log", std::ios::binary) << text;
  auto built = build_catalog(*host, (root / "t.log").string());
  ASSERT_TRUE(built);
  hash_files(host, built->jobs);
  setenv("NILVO_STREAMS", "2", 1);
  setenv("NILVO_TEST_KILL_SUBFLOW_AFTER", "2", 1);
  SenderOptions opt;
  opt.codec = Codec::Zstd;
  Script script;
  script.files = {0};
  script.features = {"redial", "zstd"};
  runtime::EventRecorder recorder;
  auto [sent, got] = run(script, opt);
  const std::string log = recorder.text();
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.hellos[0].codec, "zstd");
  EXPECT_TRUE(got.files["t.log"] == text);
  // Exactly one subflow was killed, and it was replaced.
  EXPECT_NE(log.find("[multiconnect] a subflow dropped mid-file — re-dialing a replacement (Phase-5; "),
            std::string::npos)
      << log;
}

// A receiver that goes away without asking for anything and without ending its control stream
// has received nothing: the session fails (and can be retried) rather than report success.
TEST_P(SendSession, AReceiverThatVanishesBeforeItsSelectionIsAFailure) {
  add_file("v.bin", 9 * 1024);
  Script script;
  script.vanish_after_catalog = true;
  auto [sent, got] = run(script);
  ASSERT_EQ(got.error, "");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().rfind("the receiver went away: ", 0), 0u) << sent.error();
  EXPECT_TRUE(core::is_transient(core::classify_failure(sent.error()))) << sent.error();
  EXPECT_EQ(progress->completed_transfers.load(), 0u);
}

// A Select the sender cannot serve (an index its catalog does not hold, 2^64 - 1 or a negative
// one included, an index asked for twice, or a body that is not a Select) is refused at once:
// the receiver is told what was wrong, in words its own session does not retry, and the session
// ends with it.
TEST_P(SendSession, ABadSelectionIsRefusedAtOnceWithWhatWasWrong) {
  add_file("a.bin", 1000);
  add_file("b.bin", 2000);
  std::string many_zeros = R"({"indices":[0)";
  for (int i = 1; i < 200'000; ++i) many_zeros += ",0";
  many_zeros += R"(],"all":false})";
  // Selects written back to back: the later ones come while the first one's file waits for its
  // ResumeState, and one asking for a file already asked for is refused as one that names it twice.
  const std::string zero = R"({"indices":[0],"all":false})";
  struct Case {
    std::vector<std::string> selects;
    std::string why;
  } cases[] = {
      {{R"({"indices":[0,7,4294967295,0,0],"all":false})"}, "file index 7 is not in the catalog (2 file(s))"},
      {{R"({"indices":[18446744073709551615],"all":false})"},
       "file index 18446744073709551615 is not in the catalog (2 file(s))"},
      {{R"({"indices":"x","all":false})"}, "invalid type: string \"x\", expected a sequence at line 1 column 14"},
      {{R"({"indices":[0,0],"all":false})"}, "file index 0 is asked for more than once"},
      {{R"({"indices":[1,1],"all":false})"}, "file index 1 is asked for more than once"},
      {{R"({"indices":[0,0,0],"all":false})"}, "file index 0 is asked for more than once"},
      {{many_zeros}, "file index 0 is asked for more than once"},
      {{R"({"indices":[1,-1],"all":false})"}, "file index -1 is not in the catalog (2 file(s))"},
      {{zero, zero}, "file index 0 is asked for more than once"},
      {{R"({"indices":[0,1],"all":false})", R"({"indices":[1],"all":false})"}, "file index 1 is asked for more than once"},
      {{zero, R"({"indices":[],"all":true})"}, "file index 0 is asked for more than once"},
      {{zero, R"({"indices":[1],"all":false})", R"({"indices":[1],"all":false})"}, "file index 1 is asked for more than once"},
      {{zero, R"({"indices":[2],"all":false})"}, "file index 2 is not in the catalog (2 file(s))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selects.back());
    Script script;
    script.raw_selects = c.selects;
    auto [sent, got] = run(script);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.reply, "bad_selection: " + c.why);
    EXPECT_LT(got.reply_after, std::chrono::seconds(2));
    EXPECT_FALSE(core::is_transient(core::classify_failure("peer error: " + got.reply)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "bad selection: " + c.why);
    // A fresh link for the next case: this one's control stream is done.
    pair.reset();
    auto p = GetParam() == Kind::Quic    ? testkit::make_quic_link_pair(rt)
             : GetParam() == Kind::Https ? testkit::make_https_link_pair(rt)
                                         : testkit::make_bonded_link_pair(rt);
    ASSERT_TRUE(p) << p.error();
    pair = std::move(*p);
  }
}

TEST_P(SendSession, InvalidResumeBitmapEndsTheSession) {
  add_file("n.bin", 9 * 1024);
  // A 2-byte bitmap for a 1-chunk file is refused.
  Script script;
  script.files = {0};
  script.bad_bitmap = "gAA=";
  auto [sent, got] = run(script);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "receiver sent an invalid resume bitmap");
}

TEST_P(SendSession, PauseKeepsTheSessionAndLeavesTheReceiverUncounted) {
  add_file("p.bin", 2 * kChunk);
  Script script;
  script.files = {0};
  script.pause_after_first_ack = true;
  SenderOptions opt;
  opt.tally = std::make_shared<SendTally>();
  auto [sent, got] = run(script, opt);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(progress->completed_transfers.load(), 0u);
  // A file paused on the way is in none of the delivered figures: not its bytes, not its time.
  EXPECT_EQ(opt.tally->files.load(), 0u);
  EXPECT_EQ(opt.tally->moved.load(), 0u);
  EXPECT_EQ(opt.tally->busy_ms.load(), 0u);
}

// A receiver whose front end lets the transfer go while a file it asked for is announced ends its
// side of the control stream in place of that file's ResumeState: it left, with what it took
// told; no failure, nothing counted as delivered.
TEST_P(SendSession, AReceiverThatEndsItsSideAtAHelloLeft) {
  const auto a = add_file("a.bin", 5000);
  add_file("b.bin", 2 * kChunk);
  Script script;
  script.files = {0, 1};
  script.leave_at_hello = 1;
  SenderOptions opt;
  opt.tally = std::make_shared<SendTally>();
  const auto tally = opt.tally;
  auto [sent, got] = run(script, opt);
  ASSERT_EQ(got.error, "");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(got.files.at("a.bin"), a);
  EXPECT_EQ(got.hellos.size(), 2u);
  EXPECT_EQ(tally->files.load(), 1u);
  EXPECT_EQ(tally->asked.load(), 2u);
  EXPECT_FALSE(tally->complete.load());
  EXPECT_EQ(progress->completed_transfers.load(), 0u);
}

TEST_P(SendSession, AFileTakenOffTheOfferIsNoLongerSentToAReceiverThatKeepsTakingIt) {
  if (GetParam() != Kind::Quic) GTEST_SKIP() << "the same lane on every link";
  add_file("w.bin", 6 * kChunk);
  Script script;
  script.files = {0};
  script.keep_taking = true;
  script.on_hello = [this] { EXPECT_TRUE(remove_host_file(*host, 0)); };
  const auto start = std::chrono::steady_clock::now();
  auto [sent, got] = run(script);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the receiver did not stop w.bin once it was taken off the offer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(progress->completed_transfers.load(), 0u);
}

asio::awaitable<std::string> front_end_script(transport::LinkPtr link,
                                              std::shared_ptr<TransferProgress> progress) {
  auto ctl = co_await link->accept_bi();
  if (!ctl) co_return "accept control: " + ctl.error();
  auto& r = *ctl->reader;
  auto& w = *ctl->writer;
  if (auto first = co_await next_frame(r); !first || first->kind != 6)
    co_return std::string("no catalog");
  const std::string sel = write_select(Select{{}, false, {"redial", "st-invite"}});
  (void)co_await transport::write_ctrl_frame(w, MessageKind::Select, body_bytes(sel));
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
  co_await t.async_wait(asio::use_awaitable);
  if (!progress->peer_accepts_speedtest.load()) co_return std::string("st-invite not seen");
  progress_set_public_ip(*progress, "198.51.100.4");
  progress->host_speedtest_requested = true;
  bool invite = false;
  bool info = false;
  while (!invite || !info) {
    auto f = co_await next_frame(r);
    if (!f) co_return "read: " + f.error().text;
    if (f->kind == 11) {
      if (invite || body_text(f->body) != "{}") co_return std::string("second or odd invitation");
      invite = true;
    } else if (f->kind == 12) {
      if (info || body_text(f->body) != R"({"pubIp":"198.51.100.4"})") co_return std::string("odd PeerInfo");
      info = true;
    }
  }
  for (std::string_view addr : {R"({"pubIp":"203.0.113.7:80"})", R"({"pubIp":"2001:db8::1"})",
                                R"({"pubIp":"example.com"})"})
    (void)co_await transport::write_ctrl_frame(w, MessageKind::PeerInfo, body_bytes(addr));
  const std::string st = write_speed_test(SpeedTest{10, 3});
  (void)co_await transport::write_ctrl_frame(w, MessageKind::SpeedTest, body_bytes(st));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    auto s = co_await link->accept_bi();
    if (!s) co_return "accept speed-test stream: " + s.error();
    auto got = co_await testkit::read_to_end(*s->reader);
    if (!got) co_return "speed-test stream: " + got.error();
    if (got->find_first_not_of('Z') != std::string::npos) co_return std::string("filler is not 'Z'");
    sizes.push_back(got->size());
  }
  std::sort(sizes.begin(), sizes.end());
  if (sizes != std::vector<std::size_t>{3, 3, 4}) co_return std::string("stream sizes");
  (void)co_await w.finish();
  std::array<std::uint8_t, 64> sink{};
  for (;;) {
    auto n = co_await r.read(sink);
    if (!n || *n == 0) break;
  }
  co_return std::string("ok");
}

TEST_P(SendSession, FrontEndRequestsPeerInfoAndSpeedTest) {
  add_file("x.bin", 100);
  SessionLink session;
  session.link = pair.dialer;
  auto work = [&]() -> asio::awaitable<std::pair<std::expected<void, std::string>, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto rx = runtime::spawn(ex, front_end_script(pair.listener, progress));
    auto sent = co_await run_sender("ROOM", session, host, progress, SenderOptions{});
    auto got = co_await rx.join();
    co_return std::pair{sent, got ? *got : std::string("script aborted")};
  };
  auto [sent, script] = rt.block_on(work());
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(script, "ok");
  EXPECT_EQ(progress_peer_public_ip(*progress), "2001:db8::1");
  EXPECT_FALSE(progress->speedtest_active.load());
  EXPECT_FALSE(progress->host_speedtest_requested.load());
}

TEST(SendCatalogUpdates, EachChangeSendsACatalogOnItsOwnStreamUntilTheHostGoes) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto pair = testkit::make_quic_link_pair(rt);
  ASSERT_TRUE(pair) << pair.error();
  char tmpl[] = "/tmp/nilvo-send-updates-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "late.txt") << "late";
  auto work = [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto host = new_host_state();
    auto task = runtime::spawn(ex, send_catalog(pair->dialer, "tid", std::weak_ptr<HostState>(host), HubView{}));
    asio::steady_timer t(ex, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    auto built = build_catalog(*host, (dir / "late.txt").string());
    if (!built) co_return built.error();
    auto uni = co_await pair->listener->accept_uni();
    if (!uni) co_return uni.error();
    auto frame = co_await transport::read_ctrl_frame(**uni);
    if (!frame || frame->kind != 6) co_return std::string("no catalog frame");
    auto cat = catalog_from_json(body_text(frame->body));
    if (!cat) co_return cat.error();
    host.reset();  // the last holder goes: the update task ends
    auto joined = co_await task.join();
    if (!joined) co_return std::string("update task did not end");
    co_return cat->files.size() == 1 && cat->files[0].pending && cat->transfer_id == "tid"
        ? std::string("ok")
        : std::string("unexpected catalog");
  };
  EXPECT_EQ(rt.block_on(work()), "ok");
  pair->reset();
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Links, SendSession, ::testing::Values(Kind::Quic, Kind::Https, Kind::Bonded),
                         [](const auto& info) {
                           return info.param == Kind::Quic    ? std::string("Quic")
                                  : info.param == Kind::Https ? std::string("Https")
                                                              : std::string("Bonded");
                         });

}  // namespace
}  // namespace nilvo::agent
