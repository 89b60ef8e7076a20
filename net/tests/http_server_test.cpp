// The router and the HTTP server on loopback.
#include "net/http_server.hpp"
#include "net/listener.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace nilvo::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

boost::asio::awaitable<Reply> echo_params(RequestContext& ctx) {
  nlohmann::json j;
  for (auto& [k, v] : ctx.params) j[k] = v;
  j["query"] = std::string(ctx.query);
  co_return json_reply(http::status::ok, j);
}

class Server {
 public:
  explicit Server(HttpServerOptions opts = {}) : rt_(runtime::Runtime::Options{2}) {
    auto r = std::make_shared<Router>();
    r->route(http::verb::get, "/admin/healthz", [](RequestContext&) -> asio::awaitable<Reply> {
      co_return text_reply(http::status::ok, "ok");
    });
    r->route(http::verb::get, "/tag/offers", echo_params);
    r->route(http::verb::post, "/tag/offers", [](RequestContext& ctx) -> asio::awaitable<Reply> {
      co_return json_error(http::status::bad_request, "got " + std::to_string(ctx.request.body().size()));
    });
    r->route(http::verb::get, "/tag/resolve/{tag}", echo_params);
    r->route(http::verb::get, "/storage/s/{token}", echo_params);
    r->route(http::verb::get, "/storage/s/{token}/meta", echo_params);
    r->route(http::verb::delete_, "/storage/share/{token}", echo_params);
    r->route(http::verb::patch, "/storage/share/{token}", echo_params);
    r->route(http::verb::get, "/ws", [](RequestContext& ctx) -> asio::awaitable<Reply> {
      if (auto refusal = websocket_handshake_refusal(ctx.request, ctx.http2)) co_return std::move(*refusal);
      WsAccept a;
      a.on_open = [](std::unique_ptr<WebSocketConn> ws) -> asio::awaitable<void> {
        for (;;) {
          auto m = co_await ws->read();
          if (!m) co_return;
          co_await ws->write(m->binary, "echo:" + m->data);
        }
      };
      co_return a;
    });
    tcp::acceptor acceptor(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    rt_.spawn_detached(serve_http(std::move(acceptor), r, opts));
    rt_.start();
  }
  ~Server() {
    rt_.stop();
    rt_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  runtime::Runtime rt_;
  std::uint16_t port_;
};

struct Client {
  asio::io_context io;
  tcp::socket sock{io};
  boost::beast::flat_buffer buf;
  explicit Client(std::uint16_t port) { sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  HttpResponse ask(http::verb method, const std::string& target, std::string body = "") {
    HttpRequest req{method, target, 11};
    req.set(http::field::host, "localhost");
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(sock, req);
    http::response_parser<http::string_body> parser;
    parser.skip(method == http::verb::head);
    boost::system::error_code ec;
    http::read(sock, buf, parser, ec);
    if (ec) return HttpResponse{http::status::unknown, 11};
    return parser.release();
  }
};

TEST(Router, MatchesPatternsAndRefusesWithStatus) {
  Server s;
  Client c(s.port());  // one keep-alive connection for all of these
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string allow;
  };
  std::vector<Case> cases = {
      {http::verb::get, "/", 404, ""},
      {http::verb::get, "/nothing", 404, ""},
      {http::verb::get, "/ws/", 404, ""},
      {http::verb::post, "/ws", 405, "GET, HEAD"},
      {http::verb::put, "/tag/offers", 405, "GET, HEAD, POST"},
      {http::verb::get, "/tag/resolve/", 404, ""},
      {http::verb::get, "/tag/resolve/a/b", 404, ""},
      {http::verb::get, "/storage/share/abc", 405, "DELETE, PATCH"},
      {http::verb::get, "/tag/resolve/al%20ice", 200, ""},
  };
  for (const auto& k : cases) {
    auto res = c.ask(k.method, k.target);
    EXPECT_EQ(res.result_int(), k.status) << k.target;
    EXPECT_EQ(std::string(res[http::field::allow]), k.allow) << k.target;
    if (k.status == 404) {
      EXPECT_TRUE(res.body().empty());
    }
  }
  auto decoded = c.ask(http::verb::get, "/tag/resolve/al%20ice?x=1");
  EXPECT_EQ(decoded.body(), R"({"query":"x=1","tag":"al ice"})");
  auto meta = c.ask(http::verb::get, "/storage/s/tok/meta");
  EXPECT_EQ(meta.body(), R"({"query":"","token":"tok"})");
  auto head = c.ask(http::verb::head, "/admin/healthz");
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(head[http::field::content_length], "2");
  auto get = c.ask(http::verb::get, "/admin/healthz");
  EXPECT_EQ(get.body(), "ok");
  auto err = c.ask(http::verb::post, "/tag/offers", "abc");
  EXPECT_EQ(err.result_int(), 400u);
  EXPECT_EQ(err.body(), R"({"error":"got 3"})");
  EXPECT_EQ(err[http::field::content_type], "application/json");
}

TEST(HttpServer, BodyLimitAndMalformedRequests) {
  HttpServerOptions o;
  o.max_body = 10;
  Server s(o);
  Client c(s.port());
  auto res = c.ask(http::verb::post, "/tag/offers", std::string(11, 'x'));
  EXPECT_EQ(res.result_int(), 413u);
  Client bad(s.port());
  asio::write(bad.sock, asio::buffer(std::string("NOT HTTP\r\n\r\n")));
  http::response_parser<http::string_body> parser;
  boost::system::error_code ec;
  http::read(bad.sock, bad.buf, parser, ec);
  EXPECT_EQ(parser.get().result_int(), 400u);
}

TEST(HttpServer, WebSocketUpgradeAndHandshakeRefusal) {
  Server s;
  Client plain(s.port());
  auto res = plain.ask(http::verb::get, "/ws");
  EXPECT_EQ(res.result_int(), 400u) << "not a websocket handshake";

  asio::io_context io;
  boost::beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
  namespace websocket = boost::beast::websocket;
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, "chat");
  }));
  websocket::response_type hres;
  ws.handshake(hres, "localhost", "/ws");
  EXPECT_EQ(hres.result_int(), 101u);
  EXPECT_EQ(hres.count(http::field::sec_websocket_protocol), 0u) << "no subprotocol is negotiated";
  ws.write(asio::buffer(std::string("hi")));
  boost::beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(boost::beast::buffers_to_string(b.data()), "echo:hi");
  ws.write(asio::buffer(std::string(70000, 'x')));
  boost::system::error_code ec;
  ws.read(b, ec);
  EXPECT_TRUE(ec) << "a message above 64 KiB ends the connection";
}

}  // namespace
}  // namespace nilvo::net
