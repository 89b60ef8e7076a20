// The receiver session against a scripted sender, and the peer speed-test receiver.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/recv/receiver_session.hpp"
#include "agent/recv/speed_test_receiver.hpp"
#include "agent/recv/tests/support/scripted_receiver.hpp"
#include "agent/recv/tests/support/two_peers.hpp"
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
