// The receiver session when the sender leaves in the middle of a file: the chunks the receiver
// stored and acknowledged are on disk for the next link to resume from, however the sender left.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "agent/recv/receiver_session.hpp"
#include "agent/recv/tests/support/env_guard.hpp"
#include "agent/recv/tests/support/scripted_receiver.hpp"
#include "agent/recv/tests/support/two_peers.hpp"
#include "agent/sink/resume_journal.hpp"
#include "agent/sink/sink.hpp"
#include "core/crypto.hpp"
#include "transport/frame.hpp"

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::int64_t kChunk = 65536;  // a journal write is due only every 1024 marks or 5 s
constexpr std::int64_t kChunks = 10;

std::vector<std::uint8_t> chunk_bytes(std::int64_t index) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(kChunk));
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 31 + index * 7 + i / 251) & 0xff);
  return b;
}

FileManifest manifest() {
  std::vector<std::uint8_t> all;
  for (std::int64_t i = 0; i < kChunks; ++i) {
    auto c = chunk_bytes(i);
    all.insert(all.end(), c.begin(), c.end());
  }
  FileManifest m;
  m.name = "held.bin";
  m.size = kChunk * kChunks;
  m.chunk_size = kChunk;
  m.chunk_count = kChunks;
  m.root_hash = core::blake3_hash(all);
  return m;
}

// The next frame of `kind` on the control stream; frames of other kinds (PeerInfo) are skipped.
asio::awaitable<std::optional<transport::ControlFrame>> next_of(transport::LinkReader& r, MessageKind kind) {
  for (;;) {
    auto f = co_await transport::read_ctrl_frame(r);
    if (!f) co_return std::nullopt;
    if (f->kind == static_cast<std::uint8_t>(kind)) co_return std::move(*f);
  }
}

enum class Leaving {
  ControlStreamEnds,  // the sender's control stream ends, its data stream stays open
  ProtoError,         // the sender reports an error, its data stream stays open
  DataStreamEnds,     // the sender's data stream ends and no other comes (a stall)
};

struct Left {
  std::expected<void, std::string> session;
  std::uint64_t acked = 0;
  std::optional<std::string> proto_error;  // the code of a ProtoError the receiver wrote after
};

constexpr std::string_view kNonce = "00112233445566778899aabbccddeeff";

// A scripted sender offers one file, sends `sent` of its chunks on one data stream, reads their
// Acks, then leaves as `how` says. With a stall the file's streams are tagged with its nonce (the
// receiver routes them and watches for a file with no stream left).
Left leave_mid_file(runtime::Runtime& rt, testkit::LinkPair& pair, const fs::path& dir, Leaving how, int sent) {
  const std::string error_body = write_proto_error(ProtoError{"io_error", "disk gone"});
  auto run = [&]() -> asio::awaitable<Left> {
    test::ScriptedReceiver receiver(co_await asio::this_coro::executor, pair, dir);
    Left out;
    auto control = co_await pair.dialer->open_bi();
    EXPECT_TRUE(control);
    if (!control) co_return out;
    const FileManifest m = manifest();
    const bool routed = how == Leaving::DataStreamEnds;
    Catalog catalog;
    catalog.files = {m};
    if (routed) catalog.features = {std::string(kFeatRedial)};
    (void)co_await transport::write_ctrl_frame(*control->writer, static_cast<std::uint8_t>(MessageKind::Catalog),
                                               body_bytes(write_catalog(catalog)));
    std::vector<std::uint64_t> wanted{0};
    (void)co_await receiver.requests().send(std::move(wanted));
    const bool selected = (co_await next_of(*control->reader, MessageKind::Select)).has_value();
    EXPECT_TRUE(selected);
    Hello hello;
    hello.manifest = m;
    hello.streams = 1;
    if (routed) hello.file_nonce = std::string(kNonce);
    (void)co_await transport::write_ctrl_frame(*control->writer, static_cast<std::uint8_t>(MessageKind::Hello),
                                               body_bytes(write_hello(hello)));
    const bool resume_state = (co_await next_of(*control->reader, MessageKind::ResumeState)).has_value();
    EXPECT_TRUE(resume_state);
    auto data = co_await pair.dialer->open_bi();
    EXPECT_TRUE(data);
    if (!data) co_return out;
    if (routed) {
      std::array<std::uint8_t, 16> tag{};
      for (std::size_t i = 0; i < tag.size(); ++i)
        tag[i] = static_cast<std::uint8_t>(std::stoi(std::string(kNonce.substr(2 * i, 2)), nullptr, 16));
      (void)co_await transport::write_all(*data->writer, std::span<const std::uint8_t>(tag));
    }
    for (int i = 0; i < sent; ++i) {
      auto bytes = chunk_bytes(i);
      (void)co_await transport::write_chunk_frame(*data->writer, static_cast<std::uint64_t>(i), core::blake3_hash(bytes),
                                                  bytes);
    }
    (void)co_await data->writer->flush();
    while (out.acked < static_cast<std::uint64_t>(sent)) {
      if (!co_await next_of(*control->reader, MessageKind::Ack)) break;
      ++out.acked;
    }
    if (how == Leaving::ProtoError) {
      (void)co_await transport::write_ctrl_frame(*control->writer, static_cast<std::uint8_t>(MessageKind::ProtoError),
                                                 body_bytes(error_body));
      (void)co_await control->writer->flush();
    } else if (how == Leaving::ControlStreamEnds) {
      (void)co_await control->writer->finish();
    } else {
      (void)co_await data->writer->finish();
      auto reply = co_await next_of(*control->reader, MessageKind::ProtoError);
      if (reply) {
        auto pe = proto_error_from_json(body_text(reply->body));
        if (pe) out.proto_error = pe->code;
      }
    }
    out.session = co_await receiver.finish();
    co_return out;
  };
  return rt.block_on(run());
}

TEST(ReceiverSession, ASenderLeavingMidFileLeavesTheAckedChunksForTheNextLink) {
  struct Case {
    const char* name;
    Leaving how;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"control stream ends", Leaving::ControlStreamEnds, "control closed: the sender went away mid-file"},
      {"sender's error", Leaving::ProtoError, "peer error: io_error disk gone"},
      // A stall ends the session as a lost link would (retried), and the sender is not told
      // "incomplete transfer": an io_error would end its transfer for good.
      {"stall", Leaving::DataStreamEnds, "connection lost: no data for 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stall is noticed after the chunk time-out; elsewhere the reader outwaits the sender.
    std::optional<test::EnvGuard> quick;
    if (c.how == Leaving::DataStreamEnds) quick.emplace("NILVO_CHUNK_TIMEOUT_SECS", "1");
    runtime::Runtime rt{runtime::Runtime::Options{2}};
    auto pair = test::make_pair(rt, test::LinkKind::Quic);
    ASSERT_TRUE(pair) << pair.error();
    const auto dir = test::fresh_dir("left-mid-file");
    const auto left = leave_mid_file(rt, *pair, dir, c.how, 3);
    ASSERT_EQ(left.acked, 3u);
    ASSERT_FALSE(left.session);
    EXPECT_EQ(left.session.error(), c.error);
    EXPECT_TRUE(!left.proto_error || *left.proto_error != "io_error") << *left.proto_error;
    // What the next attempt adopts: every chunk the sender saw acknowledged, so it sends only
    // the seven the receiver lacks.
    auto journal = load_journal_at(dir / "held.bin", manifest());
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal_marked_count(*journal), 3u);
    for (std::int64_t i = 0; i < 3; ++i) EXPECT_TRUE(bitmap_is_marked(*journal, i)) << i;
    EXPECT_TRUE(fs::exists(dir / "held.bin.nilvo"));
    EXPECT_FALSE(fs::exists(dir / "held.bin"));
    pair->reset();
  }
}

}  // namespace
}  // namespace nilvo::agent
