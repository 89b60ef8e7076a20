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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
    auto body_size = [](RequestContext& ctx) -> asio::awaitable<Reply> {
      co_return text_reply(http::status::ok, std::to_string(ctx.request.body().size()));
    };
    r->route(http::verb::post, "/small", body_size, 10);
    r->route(http::verb::post, "/bodiless", body_size, 0);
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

// A plain socket from a chosen loopback address, for requests in pieces and connections that
// never finish one. Reads give up after 3 s.
struct Raw {
  int fd = -1;
  Raw(std::uint16_t port, const char* from = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  Raw(const Raw&) = delete;
  void send(std::string_view bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything the server sends until it closes, or until nothing came for 3 s.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True when the server closed the connection within `within`.
  bool closed_within(std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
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

// A body is read only up to what its handler takes: a larger declared length is refused before
// any of it arrives, a handler that takes none refuses any, and a path without a handler is
// answered without its body and the connection closed.
TEST(HttpServer, BodiesOnlyWhereARouteTakesOne) {
  Server s;
  struct Case {
    const char* name;
    std::string request;  // sent as is; a declared body that is not sent is never needed
    std::string status_line;
    const char* body;
  };
  const std::string post = "POST ";
  const std::string host = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  std::vector<Case> cases = {
      {"declared above the route's limit", post + "/small" + host + "Content-Length: 11\r\n\r\n", "413", "request too large"},
      {"within it", post + "/small" + host + "Content-Length: 5\r\n\r\nabcde", "200", "5"},
      {"chunked beyond it", post + "/small" + host + "Transfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(20, 'x') + "\r\n0\r\n\r\n", "413", "request too large"},
      {"a route without a body", post + "/bodiless" + host + "Content-Length: 1\r\n\r\n", "413", "request too large"},
      {"chunked to a route without a body", post + "/bodiless" + host + "Transfer-Encoding: chunked\r\n\r\n", "413", "request too large"},
      {"no handler", post + "/nowhere" + host + "Content-Length: 100000000\r\n\r\n", "404", ""},
      {"the method has none", post + "/admin/healthz" + host + "Content-Length: 100000000\r\n\r\n", "405", ""},
  };
  for (const auto& k : cases) {
    Raw c(s.port());
    c.send(k.request);
    auto got = c.read_all();  // the server ends the connection after each of these but "within"
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + k.status_line)) << k.name << ": " << got.substr(0, 40);
    EXPECT_TRUE(got.ends_with(std::string("\r\n\r\n") + k.body)) << k.name;
  }
  // The default limit still serves handlers that name none.
  Client c(s.port());
  EXPECT_EQ(c.ask(http::verb::post, "/tag/offers", std::string(5000, 'x')).body(), R"({"error":"got 5000"})");
}

// Connections that are not WebSocket sessions are capped per address and in total; the ones
// beyond are closed unread, and a place comes back when a connection ends or upgrades.
TEST(HttpServer, PendingConnectionsAreCappedPerAddressAndInTotal) {
  HttpServerOptions o;
  o.pending.per_address = 2;
  o.pending.total = 3;
  Server s(o);
  using namespace std::chrono_literals;
  auto a1 = std::make_unique<Raw>(s.port(), "127.0.0.2");
  Raw a2(s.port(), "127.0.0.2");
  Raw a3(s.port(), "127.0.0.2");
  EXPECT_TRUE(a3.closed_within(1000ms)) << "third from one address";
  Raw b1(s.port(), "127.0.0.3");
  Raw b2(s.port(), "127.0.0.3");
  EXPECT_TRUE(b2.closed_within(1000ms)) << "fourth in total";
  EXPECT_FALSE(a2.closed_within(50ms));
  EXPECT_FALSE(b1.closed_within(10ms));
  a1.reset();
  std::this_thread::sleep_for(200ms);
  Raw b3(s.port(), "127.0.0.3");
  b3.send("GET /admin/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(b3.read_all().ends_with("\r\n\r\nok")) << "a freed place is taken again";
}

TEST(HttpServer, WebSocketSessionsLeaveThePendingCount) {
  HttpServerOptions o;
  o.pending.per_address = 1;
  Server s(o);
  asio::io_context io;
  namespace websocket = boost::beast::websocket;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sessions;
  for (int i = 0; i < 3; ++i) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
    ws->handshake("localhost", "/ws");
    ws->write(asio::buffer(std::string("hi")));
    boost::beast::flat_buffer b;
    ws->read(b);
    EXPECT_EQ(boost::beast::buffers_to_string(b.data()), "echo:hi") << i;
    sessions.push_back(std::move(ws));
  }
}

// A request's line and fields must arrive within the header time, however they are dribbled;
// the keep-alive wait before a request's first byte is the idle time, not the header time.
TEST(HttpServer, RequestsMustArriveWithinTheHeaderTime) {
  using namespace std::chrono_literals;
  HttpServerOptions o;
  o.header_timeout = std::chrono::seconds(1);
  Server s(o);
  Raw slow(s.port());
  slow.send("GET /admin/healthz HTTP/1.1\r\n");
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    slow.send("X");
    closed = slow.closed_within(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  Client c(s.port());
  EXPECT_EQ(c.ask(http::verb::get, "/admin/healthz").body(), "ok");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(c.ask(http::verb::get, "/admin/healthz").body(), "ok") << "kept alive past the header time";
}

}  // namespace
}  // namespace nilvo::net
