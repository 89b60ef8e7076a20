// A rendezvous session over HTTP/2 (extended CONNECT) meeting one over an HTTP/1.1 upgrade on
// the same hub listener.
#include "signal-server/tests/support/hub_fixture.hpp"

#include "net/tests/h2_test_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

namespace nilvo::signal_server {
namespace {

using testing::join_text;
using testing::TestHub;
using testing::WsClient;

// The next text message of the HTTP/2 WebSocket on stream `id`.
std::optional<std::string> next_h2_text(test::H2Client& c, std::int32_t id) {
  std::optional<test::WsFrame> f;
  if (!c.pump_until([&] { return (f = test::ws_take_message(c.stream(id).data)).has_value(); })) return std::nullopt;
  if (f->opcode != 1) return "opcode " + std::to_string(f->opcode);
  return f->payload;
}

TEST(HubHttp2, WebSocketOverHttp2PairsWithHttp1Peer) {
  TestHub hub;
  test::H2Client h2(hub.port());
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(h2.remote_setting(NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL), 1u);
  auto id = h2.websocket("/ws", {{"sec-websocket-version", "13"}});
  ASSERT_TRUE(h2.pump_until([&] { return h2.stream(id).status != 0; }));
  ASSERT_EQ(h2.stream(id).status, 200);

  WsClient h1(hub.port());
  ASSERT_TRUE(h1.ok());
  h2.send(id, test::ws_client_frame(1, join_text("mixed", "sender")));
  h1.send(join_text("mixed", "receiver"));
  EXPECT_EQ(next_h2_text(h2, id), R"({"type":"peerJoined","code":"mixed"})");
  EXPECT_EQ(h1.next_text(), R"({"type":"peerJoined","code":"mixed"})");

  const std::string from_h2 = R"({"type":"candidate","code":"mixed","payload":{"candidate":"over-h2"}})";
  const std::string from_h1 = R"({"type":"candidate","code":"mixed","payload":{"candidate":"over-h1"}})";
  h2.send(id, test::ws_client_frame(1, from_h2));
  EXPECT_EQ(h1.next_text(), from_h2);
  h1.send(from_h1);
  EXPECT_EQ(next_h2_text(h2, id), from_h1);
  {
    std::lock_guard lock(hub.state().live_lock);
    EXPECT_EQ(hub.state().live_sessions.size(), 2u);
  }

  // The HTTP/2 member says bye: its peer hears it, the hub closes the WebSocket and, once the
  // close is answered, ends the stream.
  h2.send(id, test::ws_client_frame(1, R"({"type":"bye","code":"mixed"})"));
  EXPECT_EQ(h1.next_text(), R"({"type":"bye","code":"mixed"})");
  std::optional<test::WsFrame> close;
  ASSERT_TRUE(h2.pump_until([&] { return (close = test::ws_take_message(h2.stream(id).data)).has_value(); }));
  EXPECT_EQ(close->opcode, 8);
  h2.send(id, test::ws_client_frame(8, close->payload));
  EXPECT_TRUE(h2.pump_until([&] { return h2.stream(id).ended; }));
}

TEST(HubHttp2, HttpRefusalsOverHttp2) {
  TestHub hub;
  test::H2Client h2(hub.port());
  ASSERT_TRUE(h2.ok());
  auto no_version = h2.websocket("/ws");
  auto geo = h2.get("/geo?ip=1.2.3.4");
  ASSERT_TRUE(h2.pump_until([&] { return h2.stream(no_version).ended && h2.stream(geo).ended; }));
  EXPECT_EQ(h2.stream(no_version).status, 400);
  EXPECT_EQ(h2.stream(geo).status, 503) << "the open hub's /geo answers over HTTP/2 as over HTTP/1.1";
}

// The hub's routes take no request body: a declared one is refused before any of it is read,
// over HTTP/1.1 and HTTP/2 alike (the hub once buffered up to 64 MiB on any path).
TEST(HubHttp2, RequestBodiesAreRefusedBeforeTheyAreRead) {
  TestHub hub;
  test::H2Client h2(hub.port());
  ASSERT_TRUE(h2.ok());
  auto declared = h2.request({{":method", "GET"}, {":scheme", "http"}, {":path", "/geo?ip=1.2.3.4"},
                              {":authority", "x"}, {"content-length", "1000000"}},
                             true);
  auto sent = h2.request({{":method", "GET"}, {":scheme", "http"}, {":path", "/geo?ip=1.2.3.4"}, {":authority", "x"}}, true);
  h2.send(sent, std::string(1000, 'b'));
  ASSERT_TRUE(h2.pump_until([&] { return h2.stream(declared).ended && h2.stream(sent).ended; }));
  EXPECT_EQ(h2.stream(declared).status, 413);
  EXPECT_EQ(h2.stream(sent).status, 413);

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), hub.port()});
  timeval tv{5, 0};  // a hub that waits for the body gives an empty reply here
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string head = "GET /geo?ip=1.2.3.4 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(head));
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::dynamic_buffer(reply), ec);  // the hub answers and closes
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply.substr(0, 40);
}

}  // namespace
}  // namespace nilvo::signal_server
