// The HTTP/2 side of the server (h2c prior knowledge) on loopback: ordinary requests through
// the router, and WebSockets opened by extended CONNECT, with an nghttp2 client.
#include "net/http_server.hpp"
#include "net/tests/h2_test_client.hpp"
#include "net/tests/router_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace nilvo::net {
namespace {

namespace asio = boost::asio;
using test::H2Client;
using test::ws_client_frame;
using test::ws_take_message;

class H2Server : public test::RouterServer {
 public:
  explicit H2Server(HttpServerOptions opts = defaults(), std::shared_ptr<runtime::Clock> clock = nullptr)
      : RouterServer(routes(), std::move(opts), std::move(clock)) {}
  static HttpServerOptions defaults() {
    HttpServerOptions opts;
    opts.http2 = true;
    opts.max_body = 100000;
    return opts;
  }

 private:
  static std::shared_ptr<Router> routes() {
    auto r = std::make_shared<Router>();
    r->route(http::verb::get, "/hello", [](RequestContext& ctx) -> asio::awaitable<Reply> {
      co_return text_reply(http::status::ok, ctx.http2 ? "hello over h2" : "hello");
    });
    auto body_size = [](RequestContext& ctx) -> asio::awaitable<Reply> {
      co_return text_reply(http::status::ok, std::to_string(ctx.request.body().size()));
    };
    r->route(http::verb::post, "/echo", body_size);
    r->route(http::verb::post, "/small", body_size, 10);
    r->route(http::verb::post, "/bodiless", body_size, 0);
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
    return r;
  }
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
  for (const auto& k : {Case{70000, 200, "70000"}, Case{100001, 413, "Failed to buffer the request body: length limit exceeded"}}) {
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

// A server that stops with WebSocket sessions still open ends them all, whether the client is
// still there or dropped its connection just before: nothing of a session outlives the server
// (the sanitized builds report what would).
TEST(Http2Server, StoppingWithOpenWebSocketsEndsTheirSessions) {
  for (const bool drop_first : {false, true}) {
    for (int round = 0; round < 10; ++round) {
      std::optional<H2Server> server(std::in_place);
      H2Client c(server->port());
      ASSERT_TRUE(c.ok());
      auto id = c.websocket("/ws", {{"sec-websocket-version", "13"}});
      c.send(id, ws_client_frame(1, "hi"));
      std::optional<test::WsFrame> f;
      ASSERT_TRUE(c.pump_until([&] { return (f = ws_take_message(c.stream(id).data)).has_value(); }));
      EXPECT_EQ(f->payload, "echo:hi");
      if (drop_first) c.drop();
      server.reset();
    }
  }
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

std::vector<std::pair<std::string, std::string>> post_to(const std::string& path, std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> h = {{":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "x"}};
  for (auto& e : extra) h.push_back(std::move(e));
  return h;
}

// A body is taken only up to its route's limit: a larger content-length is answered 413 before
// any DATA, DATA beyond the limit is answered 413 as it arrives, and either way the stream is
// then reset so the peer stops sending.
TEST(Http2Server, BodiesBeyondTheRouteLimitAreRefusedAsTheyArrive) {
  H2Server server;
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> extra;
    std::size_t data;  // bytes of DATA sent (the stream stays open after them)
    int status;
  };
  std::vector<Case> cases = {
      {"declared above the limit, nothing sent", "/small", {{"content-length", "11"}}, 0, 413},
      {"no length, DATA beyond the limit", "/small", {}, 11, 413},
      {"a route without a body", "/bodiless", {}, 1, 413},
      {"declared above the server's default", "/echo", {{"content-length", "100000000"}}, 0, 413},
      {"no handler", "/nowhere", {{"content-length", "100000000"}}, 0, 404},
  };
  for (auto& k : cases) {
    auto id = c.request(post_to(k.path, k.extra), true);
    if (k.data != 0) c.send(id, std::string(k.data, 'b'));
    ASSERT_TRUE(c.pump_until([&] { return c.stream(id).closed; })) << k.name;
    EXPECT_EQ(c.stream(id).status, k.status) << k.name;
    EXPECT_TRUE(c.stream(id).ended) << k.name << ": a complete reply before the reset";
  }
  auto ok = c.request(post_to("/small"), true);
  c.send(ok, "0123456789");
  c.end(ok);
  ASSERT_TRUE(c.pump_until([&] { return c.stream(ok).ended; }));
  EXPECT_EQ(c.stream(ok).data, "10");
}

// A request stream left open (HEADERS without END_STREAM, or a body that stops) is reset when
// its time runs out, and a connection that carries nothing else is closed with it.
TEST(Http2Server, OpenRequestStreamsTimeOut) {
  using namespace std::chrono_literals;
  auto opts = H2Server::defaults();
  opts.header_timeout = std::chrono::seconds(1);
  opts.body_timeout = std::chrono::seconds(1);
  H2Server server(opts);
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  auto start = std::chrono::steady_clock::now();
  auto open = c.request(post_to("/echo"), true);
  c.send(open, "part of a body");
  // Ends early (stream reset or connection closed) rather than running out the 6 s.
  c.pump_until([&] { return c.stream(open).closed; }, 6000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.pump_until([] { return false; }, 6000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the connection is closed";
}

// A connection that carries no open stream closes after the idle time, whatever it carried
// before: nothing, a request answered in full, a 404 (also one whose body the server cut off
// with RST_STREAM), a stream the client reset. The server runs on virtual time, which jumps to
// the next deadline once everything waits: the idle time is the real one.
TEST(Http2Server, ConnectionsWithoutOpenStreamsCloseAfterTheIdleTime) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<void(H2Client&)> traffic;
  };
  const Case cases[] = {
      {"no stream ever", [](H2Client&) {}},
      {"a request answered",
       [](H2Client& c) {
         auto id = c.get("/hello");
         ASSERT_TRUE(c.pump_until([&] { return c.stream(id).closed; }));
         EXPECT_EQ(c.stream(id).status, 200);
       }},
      {"a 404",
       [](H2Client& c) {
         auto id = c.get("/nowhere");
         ASSERT_TRUE(c.pump_until([&] { return c.stream(id).closed; }));
         EXPECT_EQ(c.stream(id).status, 404);
       }},
      {"a 404 whose body was cut off",
       [](H2Client& c) {
         auto id = c.request(post_to("/nowhere"), true);
         c.send(id, "part of a body");
         ASSERT_TRUE(c.pump_until([&] { return c.stream(id).closed; }));
         EXPECT_EQ(c.stream(id).status, 404);
       }},
      {"a stream the client reset",
       [](H2Client& c) {
         auto id = c.request(post_to("/echo"), true);
         c.send(id, "part of a body");
         c.reset(id);
         ASSERT_TRUE(c.pump_until([&] { return c.stream(id).closed; }));
       }},
  };
  for (const auto& k : cases) {
    auto clock = std::make_shared<runtime::VirtualClock>();
    clock->set_settle(500ms);  // the client's next step comes well within it
    H2Server server(H2Server::defaults(), clock);
    H2Client c(server.port());
    ASSERT_TRUE(c.ok()) << k.name;
    k.traffic(c);
    const auto quiet_from = clock->now();
    const auto real_from = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.pump_until([] { return false; }, 15s)) << k.name;
    EXPECT_TRUE(c.connection_closed()) << k.name << ": still open";
    EXPECT_LT(std::chrono::steady_clock::now() - real_from, 10s) << k.name;
    const auto idle = clock->now() - quiet_from;
    EXPECT_GE(idle, H2Server::defaults().idle_timeout - 1s) << k.name;
    EXPECT_LE(idle, H2Server::defaults().idle_timeout + 1s) << k.name;
  }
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
