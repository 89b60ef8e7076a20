// The router and the HTTP server on loopback.
#include "net/http_server.hpp"
#include "net/listener.hpp"
#include "net/tests/router_server.hpp"
#include "tests/testkit/raw_socket.hpp"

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

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace nilvo::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;

boost::asio::awaitable<Reply> echo_params(RequestContext& ctx) {
  nlohmann::json j;
  for (auto& [k, v] : ctx.params) j[k] = v;
  j["query"] = std::string(ctx.query);
  co_return json_reply(http::status::ok, j);
}

// What the reading route saw last: bytes, the largest read, the error.
struct Seen {
  std::mutex mu;
  std::uint64_t bytes = 0;
  std::size_t largest_read = 0;
  std::string error;
  bool done = false;
};

Seen& seen() {
  static Seen s;
  return s;
}

// Reads the whole body 64 KiB at a time; answers "<bytes> <sum of the bytes mod 2^32>".
asio::awaitable<Reply> count_body(RequestContext& ctx) {
  std::vector<char> buf(64 * 1024);  // on the heap: a large coroutine frame upsets GCC 12's checks
  std::uint64_t bytes = 0;
  std::uint32_t sum = 0;
  std::size_t largest = 0;
  std::string error;
  for (;;) {
    auto reading = ctx.body->read(buf);
    auto got = co_await std::move(reading);
    if (!got) {
      error = body_error_text(got.error());
      break;
    }
    if (*got == 0) break;
    largest = std::max(largest, *got);
    for (std::size_t i = 0; i < *got; ++i) sum += static_cast<unsigned char>(buf[i]);
    bytes += *got;
  }
  {
    std::lock_guard lock(seen().mu);
    seen().bytes = bytes;
    seen().largest_read = largest;
    seen().error = error;
    seen().done = true;
  }
  if (!error.empty()) co_return text_reply(http::status::bad_request, error);
  co_return text_reply(http::status::ok, std::to_string(bytes) + " " + std::to_string(sum));
}

class Server : public test::RouterServer {
 public:
  explicit Server(HttpServerOptions opts = {}) : RouterServer(routes(), std::move(opts)) {}

 private:
  static std::shared_ptr<Router> routes() {
    {
      std::lock_guard lock(seen().mu);
      seen().bytes = 0;
      seen().largest_read = 0;
      seen().error.clear();
      seen().done = false;
    }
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
    // Bodies read as they arrive.
    r->route_streamed(http::verb::put, "/stream", count_body, 64 * MiB);
    r->route_streamed(http::verb::put, "/refuse", [](RequestContext&) -> asio::awaitable<Reply> {
      co_return text_reply(http::status::forbidden, "not now");
    }, 64 * MiB);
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
    return r;
  }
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
// never finish one.
using Raw = testkit::RawSocket;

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
  const char* too_large = "Failed to buffer the request body: length limit exceeded";
  std::vector<Case> cases = {
      {"declared above the route's limit", post + "/small" + host + "Content-Length: 11\r\n\r\n", "413", too_large},
      {"within it", post + "/small" + host + "Content-Length: 5\r\n\r\nabcde", "200", "5"},
      {"chunked beyond it", post + "/small" + host + "Transfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(20, 'x') + "\r\n0\r\n\r\n", "413", too_large},
      {"a route without a body", post + "/bodiless" + host + "Content-Length: 1\r\n\r\n", "413", too_large},
      {"chunked to a route without a body", post + "/bodiless" + host + "Transfer-Encoding: chunked\r\n\r\n", "413", too_large},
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

// A head whose body length or host the server cannot be sure of (no Host in HTTP/1.1, two of
// them, or one that is not a host and port) is refused and the connection closed: what follows
// it is never read as a request of its own. A plain chunked body is read.
TEST(HttpServer, FramingTheServerCannotTrustIsRefusedAndTheConnectionClosed) {
  Server s;
  // Sent after each head as its body: a request of its own if the head were taken as bodiless.
  const std::string smuggled = "GET /admin/healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /small HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool served;
  };
  const std::vector<Case> cases = {
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n", false},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n", false},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n", false},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", false},
      {"codings in two fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"a coding beside a length", post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde", false},
      {"empty coding", post + "Transfer-Encoding: \r\n\r\n", false},
      {"chunked in HTTP/1.0", "POST /small HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"two Host fields", "GET /admin/healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false},
      {"two equal Host fields", "GET /admin/healthz HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", false},
      {"two Host values in one field", "GET /admin/healthz HTTP/1.1\r\nHost: a, b\r\n\r\n", false},
      {"a Host of two words", "GET /admin/healthz HTTP/1.1\r\nHost: a b\r\n\r\n", false},
      {"a Host with a path", "GET /admin/healthz HTTP/1.1\r\nHost: a/b\r\n\r\n", false},
      {"a Host with a bad port", "GET /admin/healthz HTTP/1.1\r\nHost: a:8x\r\n\r\n", false},
      {"an HTTP/1.1 request without Host", "GET /admin/healthz HTTP/1.1\r\n\r\n", false},
      {"Chunked, any case", post + "Transfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      {"a Host with a port", "GET /admin/healthz HTTP/1.1\r\nHost:  127.0.0.1:8080 \r\n\r\n", true},
      {"an IPv6 Host", "GET /admin/healthz HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", true},
      {"an empty Host", "GET /admin/healthz HTTP/1.1\r\nHost:\r\n\r\n", true},
  };
  for (const auto& k : cases) {
    Raw c(s.port());
    ASSERT_TRUE(c.send(k.head + smuggled)) << k.name;
    const auto got = c.read_until(k.served ? "\r\n\r\nok" : "");
    if (k.served) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << k.name << ": " << got.substr(0, 40);
      EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << k.name << ": the next request is served too";
      continue;
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << k.name << ": " << got.substr(0, 40);
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << k.name << ": only one reply, then the close";
  }
  // HTTP/1.0 has no Host of its own to require.
  Raw old(s.port());
  ASSERT_TRUE(old.send("GET /admin/healthz HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(old.read_until("\r\n\r\nok").starts_with("HTTP/1.0 200"));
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
  EXPECT_TRUE(a1->closed_within(1000ms)) << "fourth in total: the connection idle longest makes room";
  EXPECT_FALSE(b2.closed_within(50ms));
  EXPECT_FALSE(a2.closed_within(50ms));
  EXPECT_FALSE(b1.closed_within(10ms));
  Raw b3(s.port(), "127.0.0.3");
  EXPECT_TRUE(b3.closed_within(1000ms)) << "third from one address";
  a1.reset();
  std::this_thread::sleep_for(200ms);
  Raw c1(s.port(), "127.0.0.4");
  c1.send("GET /admin/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c1.read_all().ends_with("\r\n\r\nok")) << "a newcomer at the total is served";
}

TEST(PendingConnections, AnIpv6HostCountsByItsSlash64) {
  namespace ip = boost::asio::ip;
  auto gate = std::make_shared<PendingConnections>(PendingLimits{.per_address = 2, .total = 10, .exempt = {}});
  auto a = gate->try_admit(ip::make_address("2001:db8:7:7::1"));
  auto b = gate->try_admit(ip::make_address("2001:db8:7:7:1:2:3:4"));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate->try_admit(ip::make_address("2001:db8:7:7::99"))) << "a third address of one /64";
  EXPECT_EQ(gate->open_from(ip::make_address("2001:db8:7:7::5")), 2u);
  EXPECT_TRUE(gate->try_admit(ip::make_address("2001:db8:7:8::1"))) << "another /64";
  EXPECT_TRUE(gate->try_admit(ip::make_address("::ffff:192.0.2.1"))) << "IPv4 counts by its address";
  EXPECT_EQ(address_group(ip::make_address("::ffff:192.0.2.1")), ip::make_address("192.0.2.1"));
}

TEST(HttpServer, AtTheTotalTheConnectionIdleLongestMakesRoom) {
  using namespace std::chrono_literals;
  HttpServerOptions o;
  o.pending.per_address = 100;
  o.pending.total = 3;
  o.http2 = true;
  Server s(o);
  // Three connections that never finish a request: an idle one, a half-sent request, and an
  // HTTP/2 connection without a request.
  Raw idle(s.port(), "127.0.0.2");
  std::this_thread::sleep_for(50ms);
  Raw unfinished(s.port(), "127.0.0.2");
  unfinished.send("GET /admin/healthz HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(50ms);
  Raw h2(s.port(), "127.0.0.2");
  h2.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9));
  std::this_thread::sleep_for(100ms);
  // Each newcomer is served; the oldest idle connection goes for it, in order.
  std::vector<std::unique_ptr<Raw>> fresh;
  for (Raw* gone : {&idle, &unfinished, &h2}) {
    fresh.push_back(std::make_unique<Raw>(s.port(), "127.0.0.3"));
    fresh.back()->send("GET /admin/healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(fresh.back()->read_until("\r\n\r\nok").ends_with("\r\n\r\nok")) << "a new client is served";
    EXPECT_TRUE(gone->closed_within(1000ms));
    std::this_thread::sleep_for(50ms);
  }
  // The first newcomer, idle since its reply, is now the one idle longest.
  Raw last(s.port(), "127.0.0.3");
  EXPECT_TRUE(fresh.front()->closed_within(1000ms));
  EXPECT_FALSE(fresh.back()->closed_within(50ms));
}

TEST(PendingConnections, AtTheTotalOnlyAConnectionIdleLongEnoughMakesRoom) {
  namespace ip = boost::asio::ip;
  using Refused = PendingConnections::Refused;
  auto gate = std::make_shared<PendingConnections>(
      PendingLimits{.per_address = 1, .total = 2, .exempt = {}, .trim_after = 0, .shed_after = 200ms});
  std::atomic<bool> shed{false};
  auto a = gate->admit(ip::make_address("192.0.2.1"));
  auto b = gate->admit(ip::make_address("192.0.2.2"));
  ASSERT_TRUE(a && b);
  a->on_shed([&] { shed = true; });
  const auto refusal = [&](const char* addr) {
    auto p = gate->admit(ip::make_address(addr));
    return p ? std::optional<Refused>() : std::optional<Refused>(p.error());
  };
  EXPECT_EQ(refusal("192.0.2.1"), Refused::per_address);
  EXPECT_EQ(refusal("192.0.2.3"), Refused::full) << "both are too young to make room";
  EXPECT_FALSE(shed);
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(gate->admit(ip::make_address("192.0.2.3"))) << "the one idle longest makes room";
  EXPECT_TRUE(shed);
}

// A burst larger than the total: connections just accepted are not closed for the next ones
// (each is idle only until its request comes); the newcomer waits for room instead.
TEST(HttpServer, ABurstOverTheTotalIsServedWhole) {
  HttpServerOptions o;
  o.pending.per_address = 100;
  o.pending.total = 2;
  o.pending.shed_after = 2000ms;
  Server s(o);
  std::vector<std::unique_ptr<Raw>> burst;
  for (int i = 0; i < 4; ++i) burst.push_back(std::make_unique<Raw>(s.port(), "127.0.0.2"));
  std::this_thread::sleep_for(100ms);
  for (auto& c : burst) c->send("GET /admin/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  for (std::size_t i = 0; i < burst.size(); ++i) {
    EXPECT_TRUE(burst[i]->read_all().ends_with("\r\n\r\nok")) << "client " << i << " of the burst";
  }
}

// A flood from many addresses fills the total and has more connections waiting: an address
// that holds its share does not close the flood's other connections to make room (each would
// come back at once), and a newcomer from another address is reached past the waiting ones and
// served at once, in place of the connection idle longest.
TEST(HttpServer, AFloodHoldingItsSharesWaitsWhileANewcomerIsServedAtOnce) {
  HttpServerOptions o;
  o.pending.per_address = 8;
  o.pending.total = 4;
  o.pending.shed_after = 100ms;
  o.pending.shed_after_share = 60s;
  o.pending.waiting = 16;
  Server s(o);
  std::vector<std::unique_ptr<Raw>> placed, waiting;
  const char* unfinished = "GET /admin/healthz HTTP/1.1\r\nHost: x\r\n";
  for (auto* group : {&placed, &waiting}) {
    for (int i = 0; i < (group == &placed ? 2 : 4); ++i) {
      for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        group->push_back(std::make_unique<Raw>(s.port(), from));
        group->back()->send(unfinished);
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(300ms);  // the placed ones idle well past shed_after
  for (auto& p : placed) EXPECT_FALSE(p->closed_within(20ms)) << "a waiting connection of the flood closed a placed one";
  Raw fresh(s.port(), "127.0.0.4");
  const auto at = std::chrono::steady_clock::now();
  fresh.send("GET /admin/healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(fresh.read_until("\r\n\r\nok").ends_with("\r\n\r\nok"));
  EXPECT_LT(std::chrono::steady_clock::now() - at, 1s) << "the newcomer waited behind the flood";
  EXPECT_TRUE(placed.front()->closed_within(1000ms)) << "the connection idle longest made room";
  for (auto& w : waiting) EXPECT_FALSE(w->closed_within(0ms)) << "waiting connections stay until their header time";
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

// --- bodies read as they arrive ---------------------------------------------------------------

// Sends `total` bytes of the pattern i % 251 in pieces of `piece`; false when the peer stopped.
bool send_pattern(testkit::RawSocket& c, std::uint64_t total, std::size_t piece = 256 * 1024) {
  std::string buf(piece, '\0');
  for (std::uint64_t off = 0; off < total;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - off));
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((off + i) % 251);
    if (!c.send(std::string_view(buf).substr(0, n))) return false;
    off += n;
  }
  return true;
}

std::uint32_t pattern_sum(std::uint64_t total) {
  std::uint32_t sum = 0;
  for (std::uint64_t i = 0; i < total; ++i) sum += static_cast<std::uint32_t>(i % 251);
  return sum;
}

std::string put_head(std::string_view target, std::string_view length_fields) {
  return "PUT " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(length_fields) + "\r\n";
}

TEST(StreamedBody, LargerThanTheWholeBodyLimitThenTheConnectionServesMore) {
  HttpServerOptions o;
  o.max_body = 1024;
  Server s(o);
  Raw c(s.port());
  constexpr std::uint64_t kSize = 40 * MiB + 7;
  ASSERT_TRUE(c.send(put_head("/stream", "Content-Length: " + std::to_string(kSize) + "\r\n")));
  ASSERT_TRUE(send_pattern(c, kSize));
  auto reply = c.read_until(std::to_string(kSize) + " " + std::to_string(pattern_sum(kSize)));
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply.substr(0, 200);
  EXPECT_NE(reply.find(std::to_string(kSize) + " " + std::to_string(pattern_sum(kSize))), std::string::npos);
  {
    std::lock_guard lock(seen().mu);
    EXPECT_LE(seen().largest_read, 64u * 1024) << "the body reaches the handler in its own buffer's pieces";
  }
  // The same connection: a chunked streamed body, then an ordinary route with its whole-body limit.
  ASSERT_TRUE(c.send(put_head("/stream", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n4\r\n abc\r\n0\r\n\r\n"));
  std::uint32_t sum = 0;
  for (char ch : std::string("hello abc")) sum += static_cast<unsigned char>(ch);
  auto chunked = c.read_until("9 " + std::to_string(sum));
  EXPECT_NE(chunked.find("9 " + std::to_string(sum)), std::string::npos) << chunked;
  ASSERT_TRUE(c.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x')));
  EXPECT_NE(c.read_until("Failed to buffer the request body: length limit exceeded").find("413"), std::string::npos);
}

TEST(StreamedBody, ASlowSenderUnderTheIdleTimeIsNotCutButAStalledOneIs) {
  HttpServerOptions o;
  o.body_timeout = 1s;       // the whole-body time of other routes does not apply
  o.body_idle_timeout = 1s;
  Server s(o);
  {
    Raw c(s.port());
    ASSERT_TRUE(c.send(put_head("/stream", "Content-Length: 6000\r\n")));
    for (int i = 0; i < 6; ++i) {  // 2.4 s in all, never 1 s without a byte
      std::this_thread::sleep_for(400ms);
      ASSERT_TRUE(send_pattern(c, 1000));
    }
    auto reply = c.read_until("\r\n\r\n6000 ");
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
  }
  Raw stalled(s.port());
  ASSERT_TRUE(stalled.send(put_head("/stream", "Content-Length: 6000\r\n")));
  ASSERT_TRUE(send_pattern(stalled, 1000));
  auto start = std::chrono::steady_clock::now();
  auto reply = stalled.read_until("body timed out");
  EXPECT_NE(reply.find("400 Bad Request"), std::string::npos) << reply;
  EXPECT_NE(reply.find("body timed out"), std::string::npos) << reply;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(StreamedBody, OverTheCapCutOffAndMalformedBodiesEndWithAnError) {
  HttpServerOptions o;
  o.body_idle_timeout = 3s;
  Server s(o);
  auto last_error = [] {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(seen().mu);
        if (seen().done) {
          seen().done = false;
          return seen().error;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::string("handler never finished");
  };
  {  // A declared length over the cap is refused before the handler runs.
    Raw c(s.port());
    ASSERT_TRUE(c.send(put_head("/stream", "Content-Length: " + std::to_string(64 * MiB + 1) + "\r\n")));
    EXPECT_NE(c.read_until("Failed to buffer the request body: length limit exceeded").find("413"), std::string::npos);
  }
  {  // A chunked body that grows past the cap.
    Raw c(s.port());
    ASSERT_TRUE(c.send(put_head("/stream", "Transfer-Encoding: chunked\r\n")));
    for (int i = 0; i < 70; ++i) {
      if (!c.send("100000\r\n") || !send_pattern(c, MiB) || !c.send("\r\n")) break;
    }
    EXPECT_EQ(last_error(), "body exceeds the limit");
  }
  {  // The connection ends halfway through the declared length.
    Raw c(s.port());
    ASSERT_TRUE(c.send(put_head("/stream", "Content-Length: 100000\r\n")));
    ASSERT_TRUE(send_pattern(c, 50000));
    ::shutdown(c.fd, SHUT_WR);
    EXPECT_EQ(last_error(), "connection closed before the body ended");
  }
  {  // Broken chunked coding.
    Raw c(s.port());
    ASSERT_TRUE(c.send(put_head("/stream", "Transfer-Encoding: chunked\r\n") + "zz\r\nhello\r\n"));
    EXPECT_EQ(last_error(), "malformed body");
  }
}

TEST(StreamedBody, AnEarlyAnswerLeavesTheBodyUnsentAndTheConnectionClosed) {
  Server s(HttpServerOptions{});
  {  // Refused before reading: the client waiting for 100 Continue gets the answer instead.
    Raw c(s.port());
    ASSERT_TRUE(c.send(put_head("/refuse", "Content-Length: 1000000\r\nExpect: 100-continue\r\n")));
    auto reply = c.read_until("not now");
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
    EXPECT_NE(reply.find("403 Forbidden"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  }
  {  // A reading route says 100 Continue when it first asks for the body.
    Raw c(s.port());
    ASSERT_TRUE(c.send(put_head("/stream", "Content-Length: 3\r\nExpect: 100-continue\r\n")));
    EXPECT_NE(c.read_until("100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
    ASSERT_TRUE(c.send("abc"));
    EXPECT_NE(c.read_until("\r\n\r\n3 294").find("200 OK"), std::string::npos);
  }
  {  // A client that sends the body anyway still gets the refusal, not a reset.
    Raw c(s.port());
    ASSERT_TRUE(c.send(put_head("/refuse", "Content-Length: 8000000\r\n")));
    std::thread sender([&] { send_pattern(c, 8000000); });
    auto reply = c.read_until("not now");
    sender.join();
    EXPECT_NE(reply.find("403 Forbidden"), std::string::npos) << reply.substr(0, 200);
  }
}

}  // namespace
}  // namespace nilvo::net
