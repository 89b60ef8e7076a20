// A scripted sender that offers files it never starts (more entries than it serves, or one name
// twice): the receiver session waits for a requested file's Hello only so long, tells the sender
// why it gives up, and ends with a text that is not retried.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "agent/recv/receiver_session.hpp"
#include "agent/recv/tests/support/scripted_receiver.hpp"
#include "agent/recv/tests/support/two_peers.hpp"
#include "core/classify.hpp"
#include "runtime/clock.hpp"
#include "transport/frame.hpp"

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

FileManifest manifest(std::string name) {
  FileManifest m;
  m.name = std::move(name);
  m.size = 10;
  m.chunk_size = 65536;
  m.chunk_count = 1;
  m.root_hash = core::blake3_hash(body_bytes("0123456789"));
  return m;
}

struct Outcome {
  std::expected<void, std::string> result;
  std::size_t selects = 0;                        // Selects the receiver wrote
  std::optional<transport::ControlFrame> reply;   // the first frame that is not a Select
  std::chrono::steady_clock::duration took{};     // from the catalog to the session's end
};

// Offers `files` and asks the receiver for all of them, then answers nothing.
Outcome offer_unserved(std::vector<FileManifest> files, std::chrono::milliseconds hello_wait) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto pair = test::make_pair(rt, test::LinkKind::Quic);
  EXPECT_TRUE(pair) << pair.error();
  if (!pair) return {};
  const auto dest = test::fresh_dir("bent-sender");
  auto run = [&]() -> asio::awaitable<Outcome> {
    test::ScriptedReceiver receiver(co_await asio::this_coro::executor, *pair, dest,
                                    [&](ReceiverSessionInputs& in) { in.hello_wait = hello_wait; });
    Outcome out;
    auto control = co_await pair->dialer->open_bi();
    if (!control) co_return out;
    Catalog catalog;
    catalog.transfer_id = std::string(32, 'b');
    catalog.files = files;
    const auto started = runtime::now();
    auto w = co_await transport::write_ctrl_frame(*control->writer, 6, body_bytes(write_catalog(catalog)));
    EXPECT_TRUE(w);
    std::vector<std::uint64_t> all;
    for (std::uint64_t i = 0; i < files.size(); ++i) all.push_back(i);
    auto asked = co_await receiver.requests().send(std::move(all));
    (void)asked;
    for (;;) {
      auto frame = co_await transport::read_ctrl_frame(*control->reader);
      if (!frame) break;
      if (frame->kind == 7) {
        ++out.selects;
        continue;
      }
      out.reply = std::move(*frame);
      break;
    }
    // As a sender told of an error does: it ends its side.
    auto finished = co_await control->writer->finish();
    (void)finished;
    out.result = co_await receiver.finish();
    out.took = runtime::now() - started;
    co_return out;
  };
  auto out = rt.block_on(run());
  pair->reset();
  return out;
}

TEST(BentSender, UnstartedFileEndsTheSessionWithinItsBound) {
  struct Case {
    const char* name;
    std::vector<FileManifest> files;
  };
  const std::vector<Case> cases = {
      {"more entries than served", {manifest("a.bin"), manifest("b.bin")}},
      // Two entries of one name are two files (the second is saved as "f (1).bin"): the
      // catalog is taken, and the session ends only by the wait.
      {"one name twice", {manifest("f.bin"), manifest("f.bin")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = offer_unserved(c.files, 2000ms);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error(), "the sender did not start file 0 within 2 s of its request");
    EXPECT_FALSE(core::is_transient(core::classify_failure(out.result.error()))) << "a reconnect would ask again";
    EXPECT_EQ(out.selects, 1u);
    EXPECT_GE(out.took, 2s);
    EXPECT_LT(out.took, 4s);
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.reply->kind, 5);
    auto pe = proto_error_from_json(body_text(out.reply->body));
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->code, "bad_frame");
    EXPECT_EQ(pe->message, "no hello for the requested file");
  }
}

// A sender that is met but never opens its control stream, or opens it and writes half a frame
// (its program stuck): the session ends by the catalog wait with a text that is not retried.
TEST(BentSender, NoCatalogEndsTheSessionWithinItsBound) {
  for (const bool opens : {false, true}) {
    SCOPED_TRACE(opens ? "half a frame" : "no control stream");
    runtime::Runtime rt{runtime::Runtime::Options{2}};
    auto pair = test::make_pair(rt, test::LinkKind::Quic);
    ASSERT_TRUE(pair) << pair.error();
    const auto dest = test::fresh_dir("no-catalog");
    auto run = [&]() -> asio::awaitable<std::pair<std::expected<void, std::string>, std::chrono::steady_clock::duration>> {
      test::ScriptedReceiver receiver(co_await asio::this_coro::executor, *pair, dest,
                                      [](ReceiverSessionInputs& in) { in.catalog_wait = std::chrono::milliseconds(1000); });
      const auto started = runtime::now();
      std::optional<transport::BiStream> control;
      if (opens) {
        auto opened = co_await pair->dialer->open_bi();
        EXPECT_TRUE(opened);
        if (opened) {
          const std::uint8_t head[] = {6, 0, 0};  // a Catalog frame's kind and part of its length
          auto w = co_await opened->writer->write(head);
          EXPECT_TRUE(w);
          auto f = co_await opened->writer->flush();
          (void)f;
          control = std::move(*opened);
        }
      }
      auto result = co_await receiver.finish();
      co_return std::pair{std::move(result), runtime::now() - started};
    };
    auto [result, took] = rt.block_on(run());
    pair->reset();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the sender sent no catalog within 1 s");
    EXPECT_FALSE(core::is_transient(core::classify_failure(result.error())));
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
  }
}

}  // namespace
}  // namespace nilvo::agent
