// The HTTP/2 side of the server (h2c prior knowledge) on loopback: ordinary requests through
// the router, and WebSockets opened by extended CONNECT, with an nghttp2 client.
#include "net/http_server.hpp"
#include "net/tests/h2_test_client.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace nilvo::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::H2Client;
using test::ws_client_frame;
using test::ws_take_message;

class H2Server {
 public:
  H2Server() : rt_(runtime::Runtime::Options{2}) {
    auto r = std::make_shared<Router>();
    r->route(http::verb::get, "/hello", [](RequestContext& ctx) -> asio::awaitable<Reply> {
      co_return text_reply(http::status::ok, ctx.http2 ? "hello over h2" : "hello");
    });
    r->route(http::verb::post, "/echo", [](RequestContext& ctx) -> asio::awaitable<Reply> {
      co_return text_reply(http::status::ok, std::to_string(ctx.request.body().size()));
    });
    auto ws = [](RequestContext& ctx) -> asio::awaitable<Reply> {
      if (auto refusal = websocket_handshake_refusal(ctx.request, ctx.http2)) co_return std::move(*refusal);
      WsAccept a;
      a.settings.max_message = 512 * 1024;
      a.on_open = [](std::unique_ptr<WebSocketConn> conn) -> asio::awaitable<void> {
        for (;;) {
          auto m = co_await conn->read();
          if (!m) co_return;
          co_await conn->write(m->binary, "echo:" + m->data);
        }
      };
      co_return a;
    };
    r->route(http::verb::get, "/ws", ws);
    r->route(http::verb::connect, "/ws", ws);
    tcp::acceptor acceptor(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    HttpServerOptions opts;
    opts.http2 = true;
    opts.max_body = 100000;
    rt_.spawn_detached(serve_http(std::move(acceptor), r, opts));
    rt_.start();
  }
  ~H2Server() {
    rt_.stop();
    rt_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  runtime::Runtime rt_;
  std::uint16_t port_;
};

TEST(Http2Server, ServesRequestsThroughTheRouter) {
  H2Server server;
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.remote_setting(NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL), 1u);

  auto hello = c.get("/hello");
  auto missing = c.get("/nowhere");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(hello).ended && c.stream(missing).ended; }));
  EXPECT_EQ(c.stream(hello).status, 200);
  EXPECT_EQ(c.stream(hello).data, "hello over h2");
  EXPECT_EQ(c.stream(missing).status, 404);

  struct Case {
    std::size_t size;
    int status;
    std::string body;
  };
  for (const auto& k : {Case{70000, 200, "70000"}, Case{100001, 413, "request too large"}}) {
    auto id = c.request({{":method", "POST"}, {":scheme", "http"}, {":path", "/echo"}, {":authority", "x"}}, true);
    c.send(id, std::string(k.size, 'b'));
    c.end(id);
    ASSERT_TRUE(c.pump_until([&] { return c.stream(id).ended; })) << k.size;
    EXPECT_EQ(c.stream(id).status, k.status);
    EXPECT_EQ(c.stream(id).data, k.body);
  }
}

TEST(Http2Server, WebSocketOverExtendedConnect) {
  H2Server server;
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  auto id = c.websocket("/ws", {{"sec-websocket-version", "13"}});
  ASSERT_TRUE(c.pump_until([&] { return c.stream(id).status != 0; }));
  EXPECT_EQ(c.stream(id).status, 200);
  EXPECT_FALSE(c.stream(id).ended);
  EXPECT_FALSE(c.stream(id).headers.contains("sec-websocket-accept")) << "no HTTP/1.1 upgrade reply leaks";

  // A small message, then one far above the stream's flow-control window, each way.
  std::string big(300 * 1024, 'x');
  for (const std::string& msg : {std::string("hi"), big}) {
    c.send(id, ws_client_frame(1, msg));
    std::optional<test::WsFrame> f;
    ASSERT_TRUE(c.pump_until([&] { return (f = ws_take_message(c.stream(id).data)).has_value(); }, std::chrono::seconds(20)));
    EXPECT_EQ(f->opcode, 1);
    EXPECT_TRUE(f->payload == "echo:" + msg) << f->payload.size() << " bytes";
  }

  // Closing handshake: the close comes back and the server ends the stream.
  c.send(id, ws_client_frame(8, std::string("\x03\xe8", 2)));
  std::optional<test::WsFrame> f;
  ASSERT_TRUE(c.pump_until([&] { return (f = ws_take_message(c.stream(id).data)).has_value(); }));
  EXPECT_EQ(f->opcode, 8);
  EXPECT_TRUE(c.pump_until([&] { return c.stream(id).ended; }));
  c.end(id);
  EXPECT_TRUE(c.pump_until([&] { return c.stream(id).closed; }));
  EXPECT_EQ(c.stream(id).reset_code, 0u);

  // The connection still serves other streams.
  auto hello = c.get("/hello");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(hello).ended; }));
  EXPECT_EQ(c.stream(hello).status, 200);
}

TEST(Http2Server, ExtendedConnectRefusals) {
  H2Server server;
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  auto no_version = c.websocket("/ws");
  auto wrong_path = c.websocket("/elsewhere", {{"sec-websocket-version", "13"}});
  auto wrong_protocol = c.request({{":method", "CONNECT"}, {":protocol", "chat"}, {":scheme", "http"},
                                   {":path", "/ws"}, {":authority", "x"}, {"sec-websocket-version", "13"}},
                                  true);
  ASSERT_TRUE(c.pump_until([&] {
    return c.stream(no_version).ended && c.stream(wrong_path).ended && c.stream(wrong_protocol).ended;
  }));
  EXPECT_EQ(c.stream(no_version).status, 400);
  EXPECT_EQ(c.stream(wrong_path).status, 404);
  EXPECT_EQ(c.stream(wrong_protocol).status, 400);
}

// Request heads Beast cannot take as they come: a method it does not know (routed like any
// other: 405 for a known path) and a field too large for its field table (the stream is reset).
// Either way the connection goes on serving.
TEST(Http2Server, UnknownMethodsAndOversizedFieldsLeaveTheConnectionServing) {
  H2Server server;
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  auto odd = c.request({{":method", "FROBNICATE"}, {":scheme", "http"}, {":path", "/hello"}, {":authority", "x"}},
                       false);
  ASSERT_TRUE(c.pump_until([&] { return c.stream(odd).ended; }));
  EXPECT_EQ(c.stream(odd).status, 405);
  EXPECT_EQ(c.stream(odd).headers["allow"], "GET, HEAD");

  auto big = c.request({{":method", "GET"}, {":scheme", "http"}, {":path", "/hello"}, {":authority", "x"},
                        {"x-big", std::string(65535, 'v')}},
                       false);
  ASSERT_TRUE(c.pump_until([&] { return c.stream(big).closed; }));
  EXPECT_NE(c.stream(big).status, 200);

  auto hello = c.get("/hello");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(hello).ended; }));
  EXPECT_EQ(c.stream(hello).status, 200);
  EXPECT_EQ(c.stream(hello).data, "hello over h2");
}

}  // namespace
}  // namespace nilvo::net
