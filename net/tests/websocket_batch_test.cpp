// WebSocketConn::write_many over both carriers (an HTTP/1.1 upgrade and an HTTP/2 extended
// CONNECT), seen as raw bytes by the client: a batch arrives as the same frames as one write()
// per message, each message whole and in order, and pongs the reader sends meanwhile land
// between messages, never inside a batch.
#include "net/http_server.hpp"
#include "net/tests/h2_test_client.hpp"
#include "net/tests/router_server.hpp"
#include "tests/testkit/raw_socket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string_view>

namespace nilvo::net {
namespace {

namespace asio = boost::asio;
using test::WsFrame;

// Around every frame-size boundary: one-byte and 16-bit lengths, Beast's 4 KiB fragments, a
// 64-bit length, and an empty message inside the batch.
const std::vector<std::string>& messages() {
  // The last text must not be empty: `write_many` sends such a batch one message at a time, so the
  // gathered write would go untested. 4096 bytes still fit one frame, while 4097 split into 4096
  // and 1.
  static const std::vector<std::string> all = {
      "first", "", std::string(125, 'a'), std::string(126, 'b'), std::string(4096, 'c'),
      std::string(4097, 'd'), std::string(70000, 'e'), "last"};
  return all;
}

// Server and client both count by these: 100 batches of 50 make 5000 messages, "m0" to "m4999".
constexpr int kFloodBatches = 100;
constexpr int kFloodBatch = 50;
constexpr int kPings = 20;

asio::awaitable<void> flood(WebSocketConn& conn) {
  std::vector<std::string> texts(kFloodBatch);
  std::vector<std::string_view> views(kFloodBatch);
  for (int b = 0; b < kFloodBatches; ++b) {
    for (int i = 0; i < kFloodBatch; ++i) {
      texts[i] = "m" + std::to_string(b * kFloodBatch + i);
      // The view is taken again after each assignment, since the new text may differ in length or
      // storage. Both vectors are reused for the next batch only once `write_many` has completed,
      // as it reads the texts in place.
      views[i] = texts[i];
    }
    auto writing = conn.write_many(false, views);
    if (co_await std::move(writing)) co_return;
  }
}

// Pings are answered inside `read()`, so without this loop no pong would go out during the flood.
// Data messages are dropped; the first error, such as the client's close, ends it.
asio::awaitable<void> drain(WebSocketConn& conn) {
  for (;;) {
    auto reading = conn.read();
    if (!co_await std::move(reading)) co_return;
  }
}

// "single": the messages by write(); "batch" / "binary": by one write_many; "empty-last" and
// "long-last": a batch of two ending in an empty message or in one Beast fragments; "flood":
// batches while the reader answers pings.
asio::awaitable<void> serve(std::unique_ptr<WebSocketConn> conn) {
  using namespace asio::experimental::awaitable_operators;
  // The views point into the static list, so they stay valid across every suspension below.
  const std::vector<std::string_view> views(messages().begin(), messages().end());
  for (;;) {
    auto reading = conn->read();
    auto m = co_await std::move(reading);
    if (!m) co_return;
    boost::system::error_code ec;
    if (m->data == "single") {
      for (const auto& text : messages()) {
        auto writing = conn->write(false, text);
        // This leaves only the inner loop; the check of `ec` after the branches ends the session.
        if ((ec = co_await std::move(writing))) break;
      }
    } else if (m->data == "batch" || m->data == "binary") {
      auto writing = conn->write_many(m->data == "binary", views);
      ec = co_await std::move(writing);
    } else if (m->data == "empty-last" || m->data == "long-last") {
      // 9000 bytes go out as fragments of 4096, 4096 and 808. The text lives in the coroutine
      // frame until the write completes, as `write_many` requires.
      const std::string long_text(9000, 'z');
      const std::string_view two[] = {"x", m->data == "long-last" ? std::string_view(long_text) : ""};
      auto writing = conn->write_many(false, two);
      ec = co_await std::move(writing);
    } else if (m->data == "flood") {
      // `&&` completes when both sides have, so a finished flood does not stop the reader. One
      // side only writes and the other only reads, which keeps to one outstanding operation of
      // each kind; `conn` outlives both references.
      auto both = flood(*conn) && drain(*conn);  // the reader goes on until the client goes
      co_await std::move(both);
      co_return;
    }
    if (ec) co_return;
  }
}

class BatchServer : public test::RouterServer {
 public:
  // Both helpers are static because they run to build the base's arguments, before this object
  // exists.
  BatchServer() : RouterServer(routes(), options()) {}

 private:
  static HttpServerOptions options() {
    HttpServerOptions opts;
    opts.http2 = true;
    return opts;
  }
  static std::shared_ptr<Router> routes() {
    auto r = std::make_shared<Router>();
    auto ws = [](RequestContext& ctx) -> asio::awaitable<Reply> {
      if (auto refusal = websocket_handshake_refusal(ctx.request, ctx.http2)) co_return std::move(*refusal);
      // The settings keep their defaults. `max_message` limits what the server reads, so the
      // 70000-byte message it writes is allowed; the frame count expected of "long-last" depends
      // on `write_fragment` being 4096.
      WsAccept a;
      a.on_open = serve;
      co_return a;
    };
    // One handler serves both carriers: an HTTP/1.1 upgrade arrives as GET, an extended CONNECT as
    // CONNECT, and `ctx.http2` tells the handshake check which rules apply.
    r->route(http::verb::get, "/ws", ws);
    r->route(http::verb::connect, "/ws", ws);
    return r;
  }
};

// One WebSocket to the server as raw bytes: masked frames out, everything received in data().
class RawWs {
 public:
  virtual ~RawWs() = default;
  virtual bool ok() = 0;
  virtual void send(const std::string& frame) = 0;
  virtual bool pump_until(const std::function<bool()>& cond) = 0;
  virtual std::string& data() = 0;
};

class Http1Ws final : public RawWs {
 public:
  explicit Http1Ws(std::uint16_t port) : sock_(port) {
    if (!sock_.connected) return;
    send("GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    if (!pump_until([&] { return data_.find("\r\n\r\n") != std::string::npos; })) return;
    ok_ = data_.starts_with("HTTP/1.1 101");
    // Only the response head goes: frames that arrived in the same read stay for the caller. The
    // status is checked first, since this erases it.
    data_.erase(0, data_.find("\r\n\r\n") + 4);
  }
  bool ok() override { return ok_; }
  void send(const std::string& bytes) override { sock_.send(bytes); }
  bool pump_until(const std::function<bool()>& cond) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition comes before any socket read, because what it wants may already be in `data_`.
    // The 10 ms poll keeps the deadline checked while the peer is silent.
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{sock_.fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[16384];
      const auto n = ::recv(sock_.fd, buf, sizeof buf, 0);
      // An ended connection stays readable, so going on would spin until the deadline.
      if (n <= 0) return cond();
      data_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string& data() override { return data_; }

 private:
  testkit::RawSocket sock_;
  bool ok_ = false;
  std::string data_;
};

class Http2Ws final : public RawWs {
 public:
  explicit Http2Ws(std::uint16_t port) : c_(port) {
    if (!c_.ok()) return;
    id_ = c_.websocket("/ws", {{"sec-websocket-version", "13"}});
    c_.pump_until([&] { return c_.stream(id_).status != 0; });
  }
  // An extended CONNECT is accepted with 200, where the HTTP/1.1 upgrade gets 101.
  bool ok() override { return c_.stream(id_).status == 200; }
  void send(const std::string& bytes) override { c_.send(id_, bytes); }
  bool pump_until(const std::function<bool()>& cond) override { return c_.pump_until(cond, std::chrono::seconds(10)); }
  std::string& data() override { return c_.stream(id_).data; }

 private:
  test::H2Client c_;
  std::int32_t id_ = 0;
};

// Takes `n` whole messages off the front of `buf` into `out`; the raw bytes they came in, or
// nullopt while they have not all arrived.
std::optional<std::string> take_messages(std::string& buf, std::size_t n, std::vector<WsFrame>& out) {
  // Parsing works on a copy, so an incomplete answer leaves `buf` and `out` untouched and the next
  // call starts again from the same front.
  std::string rest = buf;
  std::vector<WsFrame> got;
  while (got.size() < n) {
    auto m = test::ws_take_message(rest);
    if (!m) return std::nullopt;
    got.push_back(std::move(*m));
  }
  // `rest` is the unread tail of `buf`, so the size difference is what was consumed: 20 bytes with
  // 5 left gives the first 15. This must precede the move into `buf`.
  std::string raw = buf.substr(0, buf.size() - rest.size());
  buf = std::move(rest);
  out = std::move(got);
  return raw;
}

std::unique_ptr<RawWs> open(bool http2, std::uint16_t port) {
  if (http2) return std::make_unique<Http2Ws>(port);
  return std::make_unique<Http1Ws>(port);
}

// Asks for `what` and takes the `n` messages of the answer; their raw bytes.
std::string ask(RawWs& ws, const std::string& what, std::size_t n, std::vector<WsFrame>& out) {
  ws.send(test::ws_client_frame(1, what));
  std::optional<std::string> raw;
  // The condition itself takes the messages, so it must not run again once true: a second run
  // would look for `n` more.
  EXPECT_TRUE(ws.pump_until([&] { return (raw = take_messages(ws.data(), n, out)).has_value(); })) << what;
  return raw.value_or("");
}

// The closing handshake: the session ends before the server does.
void close(RawWs& ws) {
  // The payload is the close code in network byte order: 3 * 256 + 232 = 1000, normal closure.
  ws.send(test::ws_client_frame(8, std::string("\x03\xe8", 2)));
  std::optional<WsFrame> reply;
  EXPECT_TRUE(ws.pump_until([&] { return (reply = test::ws_take_message(ws.data())).has_value(); }));
  EXPECT_EQ(reply ? reply->opcode : 0, 8);
}

// The parameter picks the carrier in `open()`: true for HTTP/2, false for HTTP/1.1.
class WriteMany : public ::testing::TestWithParam<bool> {};

TEST_P(WriteMany, ABatchIsTheFramesOfOneWritePerMessage) {
  BatchServer server;
  auto ws = open(GetParam(), server.port());
  ASSERT_TRUE(ws->ok());
  std::vector<WsFrame> single, batch, binary, empty_last, long_last;
  const auto single_raw = ask(*ws, "single", messages().size(), single);
  const auto batch_raw = ask(*ws, "batch", messages().size(), batch);
  ask(*ws, "binary", messages().size(), binary);
  ask(*ws, "empty-last", 2, empty_last);
  const auto long_raw = ask(*ws, "long-last", 2, long_last);
  ASSERT_EQ(batch.size(), messages().size());
  // Raw bytes can be compared because server frames carry no mask key, so equal messages give
  // equal frames. Comparing inside EXPECT_TRUE prints sizes on failure instead of some 78 KB of
  // payload twice.
  EXPECT_TRUE(batch_raw == single_raw) << "batch " << batch_raw.size() << " bytes, single writes " << single_raw.size();
  for (std::size_t i = 0; i < messages().size(); ++i) {
    EXPECT_EQ(batch[i].opcode, 1) << i;
    EXPECT_TRUE(batch[i].payload == messages()[i]) << i << ": " << batch[i].payload.size() << " bytes";
    EXPECT_EQ(binary[i].opcode, 2) << i;
    EXPECT_TRUE(binary[i].payload == messages()[i]) << i;
  }
  ASSERT_EQ(empty_last.size(), 2u);
  EXPECT_EQ(empty_last[0].payload, "x");
  EXPECT_EQ(empty_last[1].opcode, 1);
  EXPECT_EQ(empty_last[1].payload, "");
  ASSERT_EQ(long_last.size(), 2u);
  EXPECT_EQ(long_last[0].payload, "x");
  EXPECT_TRUE(long_last[1].payload == std::string(9000, 'z'));
  // Messages come back reassembled, which hides fragment boundaries, so the frames are counted on
  // the raw bytes: 1 for "x" and 3 for the 9000 bytes.
  std::string frames = long_raw;
  int long_frames = 0;
  while (test::ws_take_frame(frames)) ++long_frames;
  EXPECT_EQ(long_frames, 4) << "one frame, then 4 KiB fragments as Beast writes them";
  EXPECT_TRUE(ws->data().empty()) << "nothing beyond the messages";
  close(*ws);
}

TEST_P(WriteMany, PongsSentMeanwhileStayOutsideTheBatches) {
  BatchServer server;
  auto ws = open(GetParam(), server.port());
  ASSERT_TRUE(ws->ok());
  ws->send(test::ws_client_frame(1, "flood"));
  int next = 0, pongs = 0, pinged = 0;
  bool whole = true;
  ASSERT_TRUE(ws->pump_until([&] {
    // Takes every message that is complete so far; a partial one stays in the buffer for the next
    // call.
    while (auto m = test::ws_take_message(ws->data())) {
      if (m->opcode == 10) {
        // Pongs must echo the pings in the order sent, "p0" first.
        whole = whole && m->payload == "p" + std::to_string(pongs);
        ++pongs;
      } else if (m->opcode != 1 || m->payload != "m" + std::to_string(next++)) {
        whole = false;
      }
    }
    // Pings are paced by progress, one per 5000 / 20 = 250 messages received: "p0" at once, "p1"
    // from 250, "p19" from 4750. This spreads them over the flood.
    if (pinged < kPings && next >= pinged * (kFloodBatches * kFloodBatch / kPings)) {
      ws->send(test::ws_client_frame(9, "p" + std::to_string(pinged++)));
    }
    // A wrong message also ends the wait, so the checks below report where it happened instead of
    // a time-out.
    return !whole || (next == kFloodBatches * kFloodBatch && pongs == kPings);
  }));
  EXPECT_TRUE(whole) << "at message " << next << ", pong " << pongs;
  EXPECT_EQ(next, kFloodBatches * kFloodBatch);
  EXPECT_EQ(pongs, kPings);
  // The server's `drain` is still reading; the close ends it and with it the session.
  close(*ws);
}

INSTANTIATE_TEST_SUITE_P(Carriers, WriteMany, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

}  // namespace
}  // namespace nilvo::net
