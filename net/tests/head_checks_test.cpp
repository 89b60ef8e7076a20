// Head checks: a request that may not be served is answered from its head alone, over HTTP/1.1
// and HTTP/2, through the layers, its body never read and its connection closed; a connection
// whose request passed them leaves the count of those still to pass. Bodies of a declared
// length reach a handler in reads as large as its buffer takes.
#include "net/http_server.hpp"
#include "net/tests/h2_test_client.hpp"
#include "net/tests/router_server.hpp"
#include "tests/testkit/raw_socket.hpp"

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nilvo::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Raw = testkit::RawSocket;

constexpr std::uint64_t MiB = 1024 * 1024;

// What the handlers saw.
struct Seen {
  std::atomic<int> handled{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> reads{0};
};

Seen& seen() {
  static Seen s;
  return s;
}

// Reads the whole body into a buffer of 1 MiB; answers the byte count.
asio::awaitable<Reply> count_body(RequestContext& ctx) {
  ++seen().handled;
  std::vector<char> buf(MiB);
  std::uint64_t bytes = 0, reads = 0;
  for (;;) {
    auto reading = ctx.body->read(buf);
    auto got = co_await std::move(reading);
    if (!got) co_return text_reply(http::status::bad_request, std::string(body_error_text(got.error())));
    if (*got == 0) break;
    bytes += *got;
    ++reads;
  }
  seen().bytes = bytes;
  seen().reads = reads;
  co_return text_reply(http::status::ok, std::to_string(bytes));
}

// Routes behind one head check: a request without "x-key: k" is refused with 401; a layer
// marks every answer, the refusals included.
std::shared_ptr<Router> guarded_routes() {
  seen().handled = 0;
  auto r = std::make_shared<Router>();
  r->route(http::verb::get, "/plain", [](RequestContext& ctx) -> asio::awaitable<Reply> {
    ++seen().handled;
    co_return text_reply(http::status::ok, "plain " + std::to_string(ctx.request.body().size()));
  });
  r->route_streamed(http::verb::put, "/stream", count_body, 1024 * MiB);
  r->wrap([](RequestContext& ctx, const Handler& next) -> asio::awaitable<Reply> {
    auto inner = next(ctx);
    Reply reply = co_await std::move(inner);
    if (auto* res = std::get_if<HttpResponse>(&reply)) res->set("x-layer", "1");
    co_return reply;
  });
  r->check_head([](const RequestContext& ctx) -> std::optional<HttpResponse> {
    if (ctx.request["x-key"] == "k") return std::nullopt;
    return text_reply(http::status::unauthorized, ctx.body_follows ? "no key, body follows" : "no key");
  });
  return r;
}

// After the answer: sends more bytes and tells whether the server had closed the connection
// outright (they are answered with a reset, which closes this end) rather than lingering to
// take them in.
bool reset_by_more_bytes(Raw& c) {
  c.send(std::string(64 * 1024, 'b'));
  std::this_thread::sleep_for(200ms);
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
}

class GuardedServer : public test::RouterServer {
 public:
  explicit GuardedServer(HttpServerOptions opts = {}) : RouterServer(guarded_routes(), std::move(opts)) {}
};

TEST(HeadChecks, ARefusedRequestIsAnsweredBeforeItsBodyAndItsConnectionClosed) {
  GuardedServer s;
  struct Case {
    const char* name;
    std::string head;  // no byte of a declared body is sent before the answer
    std::string status_line;
    std::string body;
  } cases[] = {
      {"a GET declaring 1 MiB", "GET /plain HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", "HTTP/1.1 401",
       "no key, body follows"},
      {"a streamed route declaring 100 MB", "PUT /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.1 401", "no key, body follows"},
      {"chunked", "PUT /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 401",
       "no key, body follows"},
      {"a path without a handler", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401", "no key"},
      {"a key that is not the key", "GET /plain HTTP/1.1\r\nHost: x\r\nx-key: K\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 401", "no key, body follows"},
  };
  for (const auto& k : cases) {
    Raw c(s.port());
    ASSERT_TRUE(c.send(k.head));
    const auto reply = c.read_until(k.body);
    EXPECT_TRUE(reply.starts_with(k.status_line)) << k.name << ": " << reply;
    EXPECT_NE(reply.find("x-layer: 1"), std::string::npos) << k.name << ": the layers see refusals";
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << k.name;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + k.body)) << k.name;
    // With a body to come, the connection stays a moment, so that a client still sending reads
    // the answer rather than a reset; what it sends is dropped; then the connection ends.
    const bool body_follows = k.body.ends_with("body follows");
    if (body_follows) {
      EXPECT_FALSE(reset_by_more_bytes(c)) << k.name;
      EXPECT_TRUE(c.closed_within(5000ms)) << k.name;
    } else {
      EXPECT_TRUE(c.closed_within(1000ms)) << k.name;
    }
  }
  EXPECT_EQ(seen().handled.load(), 0) << "no handler ran for a refused request";

  // With the key the same requests are served, their bodies read.
  Raw ok(s.port());
  ASSERT_TRUE(ok.send("GET /plain HTTP/1.1\r\nHost: x\r\nx-key: k\r\nContent-Length: 5\r\n\r\nabcde"));
  EXPECT_TRUE(ok.read_until("plain 5").ends_with("\r\n\r\nplain 5"));
  ASSERT_TRUE(ok.send("PUT /stream HTTP/1.1\r\nHost: x\r\nx-key: k\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_TRUE(ok.read_until("\r\n\r\n3").ends_with("\r\n\r\n3")) << "the same connection carries on";
  EXPECT_EQ(seen().handled.load(), 2);
}

TEST(HeadChecks, ARefusedStreamOverHttp2IsAnsweredAndResetUnread) {
  HttpServerOptions o;
  o.http2 = true;
  GuardedServer s(o);
  test::H2Client c(s.port());
  ASSERT_TRUE(c.ok());
  auto put = [](std::vector<std::pair<std::string, std::string>> extra) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "PUT"}, {":scheme", "http"}, {":path", "/stream"}, {":authority", "x"}};
    for (auto& e : extra) h.push_back(std::move(e));
    return h;
  };
  auto refused = c.request(put({{"content-length", "100000000"}}), true);
  ASSERT_TRUE(c.pump_until([&] { return c.stream(refused).closed; }));
  EXPECT_EQ(c.stream(refused).status, 401);
  EXPECT_EQ(c.stream(refused).data, "no key, body follows");
  EXPECT_EQ(c.stream(refused).headers["x-layer"], "1");
  EXPECT_TRUE(c.stream(refused).ended) << "a complete reply (sent with no DATA asked for) before the reset";

  auto served = c.request(put({{"x-key", "k"}, {"content-length", "4"}}), true);
  c.send(served, "abcd");
  c.end(served);
  ASSERT_TRUE(c.pump_until([&] { return c.stream(served).ended; }));
  EXPECT_EQ(c.stream(served).status, 200);
  EXPECT_EQ(c.stream(served).data, "4");
  EXPECT_EQ(seen().handled.load(), 1);
}

// With `pending_until_head_checked`, the pending bound counts only connections that have not
// passed the checks: the clients that did keep their connections when others crowd in, and a
// refused connection that only lingers is the first to make room.
TEST(HeadChecks, OnlyConnectionsThatHaveNotPassedCountAndLingeringOnesGoFirst) {
  HttpServerOptions o;
  o.pending.total = 2;
  o.pending.shed_after = 10s;  // no connection waiting for its request makes room
  o.pending_until_head_checked = true;
  GuardedServer s(o);
  const std::string passing = "GET /plain HTTP/1.1\r\nHost: x\r\nx-key: k\r\n\r\n";
  Raw a(s.port()), b(s.port());
  for (Raw* r : {&a, &b}) {
    ASSERT_TRUE(r->send(passing));
    EXPECT_TRUE(r->read_until("plain 0").ends_with("plain 0"));
  }
  // Two that have not passed: one waits for its request, one was refused and lingers.
  Raw waiting(s.port());
  std::this_thread::sleep_for(50ms);
  Raw refused(s.port());
  ASSERT_TRUE(refused.send("GET /plain HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"));
  EXPECT_NE(refused.read_until("body follows").find("401"), std::string::npos);
  EXPECT_FALSE(reset_by_more_bytes(refused)) << "it lingers";
  // The bound is full: a newcomer takes the lingering one's place, not the waiting one's.
  Raw newcomer(s.port());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(reset_by_more_bytes(refused)) << "it went (well before its 2 s)";
  EXPECT_FALSE(waiting.closed_within(100ms));
  ASSERT_TRUE(newcomer.send(passing));
  EXPECT_TRUE(newcomer.read_until("plain 0").ends_with("plain 0"));
  for (Raw* r : {&a, &b}) {
    ASSERT_TRUE(r->send(passing));
    EXPECT_TRUE(r->read_until("plain 0").ends_with("plain 0")) << "passed connections were never counted";
  }
}

TEST(PendingConnections, ALingeringConnectionMakesRoomFirstWhateverItsAge) {
  namespace ip = boost::asio::ip;
  auto gate = std::make_shared<PendingConnections>(PendingLimits{.per_address = 0, .total = 2, .exempt = {}, .trim_after = 0, .shed_after = 10s});
  const auto addr = ip::make_address("127.0.0.1");
  std::vector<std::string> shed;
  auto waiting = gate->try_admit(addr);
  auto refused = gate->try_admit(addr);
  ASSERT_TRUE(waiting && refused);
  waiting->on_shed([&] { shed.push_back("waiting"); });
  refused->on_shed([&] { shed.push_back("refused"); });
  EXPECT_EQ(gate->admit(addr).error(), PendingConnections::Refused::full) << "both too young to go";
  refused->idle(false);
  refused->lingering();
  auto newcomer = gate->try_admit(addr);
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(shed, std::vector<std::string>{"refused"});
  EXPECT_EQ(gate->open(), 2u);
}

// A body of a declared length goes from the socket into the handler's own buffer: a 1 MiB
// buffer takes far more per read than the 512 bytes a connection buffer of its own size gave.
TEST(StreamedBody, ADeclaredLengthReachesTheHandlerInLargeReads) {
  GuardedServer s;
  Raw c(s.port());
  constexpr std::uint64_t kSize = 32 * MiB;
  ASSERT_TRUE(c.send("PUT /stream HTTP/1.1\r\nHost: x\r\nx-key: k\r\nContent-Length: " + std::to_string(kSize) +
                     "\r\n\r\n"));
  std::thread sender([&] {
    const std::string piece(MiB, 'p');
    for (std::uint64_t sent = 0; sent < kSize; sent += MiB) {
      if (!c.send(piece)) return;
    }
  });
  const auto reply = c.read_until("\r\n\r\n" + std::to_string(kSize));
  sender.join();
  EXPECT_TRUE(reply.ends_with(std::to_string(kSize))) << reply.substr(0, 200);
  EXPECT_EQ(seen().bytes.load(), kSize);
  EXPECT_LE(seen().reads.load(), kSize / (32 * 1024)) << "at least 32 KiB per read on average";
}

}  // namespace
}  // namespace nilvo::net
