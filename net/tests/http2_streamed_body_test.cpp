// Streamed request bodies over HTTP/2: a streamed route reads the stream's DATA as it arrives,
// and the peer may send only as much as the handler has read plus the stream's window. Large
// bodies pass with the memory flat; a stalled handler stalls only its own stream; the cap, the
// idle limit, a reset stream and a lost connection end the handler's read with an error.
#include "net/http_server.hpp"
#include "net/tests/h2_test_client.hpp"
#include "net/tests/router_server.hpp"
#include "tests/testkit/peak_memory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

// Freed memory is handed back at once, so the peak resident size shows what is held.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4:thread_local_quarantine_size_kb=256"; }
#endif

namespace nilvo::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::H2Client;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t kWindow = MiB;  // the server's window of a streamed body's stream

// What the handlers saw (they run on the server's threads).
struct Seen {
  std::mutex mu;
  int runs = 0;
  std::vector<std::string> errors;  // one per handler whose read failed
};
Seen& seen() {
  static Seen s;
  return s;
}
std::atomic<bool> gate_open{false};

// Reads the whole body in 64 KiB reads: "bytes sum" of what arrived, or the read's error.
asio::awaitable<Reply> count_body(RequestContext& ctx) {
  {
    std::lock_guard lock(seen().mu);
    ++seen().runs;
  }
  std::vector<char> buf(64 * 1024);
  std::uint64_t bytes = 0;
  std::uint32_t sum = 0;
  for (;;) {
    auto reading = ctx.body->read(buf);
    auto got = co_await std::move(reading);
    if (!got) {
      std::lock_guard lock(seen().mu);
      seen().errors.emplace_back(body_error_text(got.error()));
      co_return text_reply(got.error() == BodyError::too_large ? http::status::payload_too_large
                                                                 : http::status::bad_request,
                           std::string(body_error_text(got.error())));
    }
    if (*got == 0) break;
    for (std::size_t i = 0; i < *got; ++i) sum += static_cast<unsigned char>(buf[i]);
    bytes += *got;
  }
  co_return text_reply(http::status::ok, std::to_string(bytes) + " " + std::to_string(sum));
}

// Reads nothing until the test opens the gate (at most 20 s), then the whole body.
asio::awaitable<Reply> gated_body(RequestContext& ctx) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !gate_open; ++i) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  auto counting = count_body(ctx);
  co_return co_await std::move(counting);
}

asio::awaitable<Reply> refuse_body(RequestContext&) { co_return text_reply(http::status::forbidden, "not now"); }

std::shared_ptr<Router> routes() {
  {
    std::lock_guard lock(seen().mu);
    seen().runs = 0;
    seen().errors.clear();
  }
  gate_open = false;
  auto r = std::make_shared<Router>();
  r->route(http::verb::get, "/hello", [](RequestContext&) -> asio::awaitable<Reply> {
    co_return text_reply(http::status::ok, "hello");
  });
  r->route_streamed(http::verb::put, "/stream", count_body, UINT64_MAX);
  r->route_streamed(http::verb::put, "/capped", count_body, MiB);
  r->route_streamed(http::verb::put, "/gate", gated_body, UINT64_MAX);
  r->route_streamed(http::verb::put, "/refuse", refuse_body, UINT64_MAX);
  return r;
}

HttpServerOptions defaults() {
  HttpServerOptions opts;
  opts.http2 = true;
  opts.max_body = 1024;  // the whole-body limit of other routes does not apply
  return opts;
}

struct Server : test::RouterServer {
  explicit Server(HttpServerOptions opts = defaults()) : RouterServer(routes(), std::move(opts)) {}
};

std::vector<std::pair<std::string, std::string>> put_to(const std::string& path,
                                                        std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> h = {
      {":method", "PUT"}, {":scheme", "http"}, {":path", path}, {":authority", "x"}};
  for (auto& e : extra) h.push_back(std::move(e));
  return h;
}

// The body pattern: byte i is i % 251; blocks are whole periods so one block serves every offset.
const std::string& block() {
  static const std::string p = [] {
    std::string s(251 * 1024, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
    return s;
  }();
  return p;
}
std::uint32_t pattern_sum(std::uint64_t total) {
  std::uint64_t sum = (total / 251) * (250 * 251 / 2);
  for (std::uint64_t i = 0; i < total % 251; ++i) sum += i;
  return static_cast<std::uint32_t>(sum);
}
std::string expected_reply(std::uint64_t total) {
  return std::to_string(total) + " " + std::to_string(pattern_sum(total));
}

// Queues the pattern on the streams, keeping at most a block or two waiting in the client, until
// `total` bytes went to each (then ends them unless `end` is false). False when it stalled.
bool send_pattern(H2Client& c, const std::vector<std::int32_t>& ids, std::uint64_t total, bool end = true,
                  std::chrono::milliseconds stall = 20000ms) {
  std::map<std::int32_t, std::uint64_t> queued;
  for (;;) {
    bool all = true;
    for (auto id : ids) {
      auto& s = c.stream(id);
      if (s.closed) return false;
      while (queued[id] < total && s.out.size() < block().size()) {
        auto n = std::min<std::uint64_t>(block().size(), total - queued[id]);
        c.send(id, block().substr(0, static_cast<std::size_t>(n)));
        queued[id] += n;
      }
      all = all && queued[id] == total;
    }
    if (all) break;
    if (!c.pump_until([&] {
          for (auto id : ids) {
            if (c.stream(id).closed || (queued[id] < total && c.stream(id).out.size() < block().size())) return true;
          }
          return false;
        }, stall)) {
      return false;
    }
  }
  if (end) for (auto id : ids) c.end(id);
  return true;
}

std::vector<std::string> errors_seen(std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(seen().mu);
      if (seen().errors.size() >= count) return seen().errors;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(seen().mu);
  return seen().errors;
}

TEST(Http2StreamedBody, ALargeBodyPassesWithTheMemoryFlat) {
  Server server;
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  constexpr std::uint64_t kSize = 300 * MiB + 12345;  // past the old 256 MiB whole-body collection
  testkit::PeakMemory peak;
  auto id = c.request(put_to("/stream"), true);
  ASSERT_TRUE(send_pattern(c, {id}, kSize, true, 60000ms));
  ASSERT_TRUE(c.pump_until([&] { return c.stream(id).ended; }, 60000ms));
  const auto growth = peak.growth_kb();
  EXPECT_EQ(c.stream(id).status, 200) << c.stream(id).data;
  EXPECT_EQ(c.stream(id).data, expected_reply(kSize));
  EXPECT_LT(growth, 48u * 1024) << "peak grew by " << growth / 1024 << " MiB";
}

// A handler that does not read holds the sender to the stream's window, while other streams of
// the same connection (uploads included) go on; once it reads, the body arrives whole.
TEST(Http2StreamedBody, AStalledHandlerHoldsBackOnlyItsOwnStream) {
  Server server;
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  auto gated = c.request(put_to("/gate"), true);
  constexpr std::uint64_t kGated = 8 * MiB;
  EXPECT_FALSE(send_pattern(c, {gated}, kGated, false, 700ms)) << "the sender is held back";
  EXPECT_LE(c.stream(gated).sent, kWindow + 16 * 1024);
  EXPECT_GE(c.stream(gated).sent, kWindow / 2) << "the stream's window was opened";

  // Two uploads side by side on the same connection, and an ordinary request.
  constexpr std::uint64_t kEach = 24 * MiB + 7;
  auto a = c.request(put_to("/stream"), true);
  auto b = c.request(put_to("/stream"), true);
  auto hello = c.get("/hello");
  ASSERT_TRUE(send_pattern(c, {a, b}, kEach));
  ASSERT_TRUE(c.pump_until([&] { return c.stream(a).ended && c.stream(b).ended && c.stream(hello).ended; }, 30000ms));
  EXPECT_EQ(c.stream(a).data, expected_reply(kEach));
  EXPECT_EQ(c.stream(b).data, expected_reply(kEach));
  EXPECT_EQ(c.stream(hello).data, "hello");
  EXPECT_LE(c.stream(gated).sent, kWindow + 16 * 1024) << "still held back";

  gate_open = true;
  ASSERT_TRUE(send_pattern(c, {gated}, kGated - c.stream(gated).sent - c.stream(gated).out.size()));
  ASSERT_TRUE(c.pump_until([&] { return c.stream(gated).ended; }, 30000ms));
  EXPECT_EQ(c.stream(gated).data, expected_reply(kGated));
}

// The cap: a declared length above it is refused before the handler runs; a body without one
// that grows past it fails the handler's read, and the stream is reset after the handler's
// answer without the sender having to push the rest.
TEST(Http2StreamedBody, TheRouteCapRefusesLargeBodies) {
  Server server;
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  auto declared = c.request(put_to("/capped", {{"content-length", std::to_string(MiB + 1)}}), true);
  ASSERT_TRUE(c.pump_until([&] { return c.stream(declared).closed; }));
  EXPECT_EQ(c.stream(declared).status, 413);
  EXPECT_EQ(c.stream(declared).data, "Failed to buffer the request body: length limit exceeded");
  {
    std::lock_guard lock(seen().mu);
    EXPECT_EQ(seen().runs, 0) << "the handler never ran";
  }

  auto growing = c.request(put_to("/capped"), true);
  EXPECT_FALSE(send_pattern(c, {growing}, 64 * MiB, false, 10000ms)) << "the stream ends before the body";
  EXPECT_EQ(c.stream(growing).status, 413);
  EXPECT_EQ(c.stream(growing).data, "body exceeds the limit");
  EXPECT_LT(c.stream(growing).sent, 4 * MiB);
  EXPECT_EQ(errors_seen(1), std::vector<std::string>{"body exceeds the limit"});

  auto fits = c.request(put_to("/capped"), true);
  ASSERT_TRUE(send_pattern(c, {fits}, MiB));
  ASSERT_TRUE(c.pump_until([&] { return c.stream(fits).ended; }));
  EXPECT_EQ(c.stream(fits).data, expected_reply(MiB));
}

// A reset stream and a lost connection end the handler's read with an error; a handler that
// answers without reading gets its answer out (no 100 Continue first) and the stream reset.
TEST(Http2StreamedBody, ResetsAndLostConnectionsFailTheRead) {
  Server server;
  {
    H2Client c(server.port());
    ASSERT_TRUE(c.ok());
    auto cut = c.request(put_to("/stream", {{"content-length", std::to_string(8 * MiB)}}), true);
    ASSERT_TRUE(send_pattern(c, {cut}, 2 * MiB, false));
    c.pump_until([] { return false; }, 200ms);
    c.reset(cut);
    EXPECT_EQ(errors_seen(1), std::vector<std::string>{"connection closed before the body ended"});

    auto refused = c.request(put_to("/refuse", {{"expect", "100-continue"}}), true);
    ASSERT_TRUE(c.pump_until([&] { return c.stream(refused).closed; }));
    EXPECT_EQ(c.stream(refused).status, 403);
    EXPECT_EQ(c.stream(refused).informational, 0);
    EXPECT_EQ(c.stream(refused).data, "not now");

    auto asked = c.request(put_to("/stream", {{"expect", "100-continue"}}), true);
    ASSERT_TRUE(c.pump_until([&] { return c.stream(asked).informational != 0; }));
    EXPECT_EQ(c.stream(asked).informational, 100);
    ASSERT_TRUE(send_pattern(c, {asked}, 1000));
    ASSERT_TRUE(c.pump_until([&] { return c.stream(asked).ended; }));
    EXPECT_EQ(c.stream(asked).data, expected_reply(1000));

    auto dropped = c.request(put_to("/stream"), true);
    ASSERT_TRUE(send_pattern(c, {dropped}, 3 * MiB, false));
    c.pump_until([] { return false; }, 200ms);
    c.drop();
    EXPECT_EQ(errors_seen(2).size(), 2u);
  }
  EXPECT_EQ(errors_seen(2).back(), "connection closed before the body ended");
}

// A handler that answers while a client is still sending gets its answer to that client (curl
// takes a reset stream as a failed transfer): the rest of the body is taken in and dropped.
TEST(Http2StreamedBody, AnEarlyAnswerReachesAClientStillSending) {
  Server server;
  const std::string source = ::testing::TempDir() + "nilvo-h2-early.bin";
  { std::ofstream(source, std::ios::binary) << std::string(8 * MiB, 'e'); }
  const std::string command = "curl -sS -v --max-time 20 --http2-prior-knowledge -T '" + source +
                              "' http://127.0.0.1:" + std::to_string(server.port()) + "/refuse 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  std::remove(source.c_str());
  EXPECT_NE(out.find("< HTTP/2 403"), std::string::npos) << out;
  EXPECT_NE(out.find("not now"), std::string::npos) << out;

  // What is still taken in after the answer is bounded in size and in time: then the stream is
  // reset (NO_ERROR), a sender still busy or stalled, while the connection serves on.
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  auto busy = c.request(put_to("/refuse"), true);
  EXPECT_FALSE(send_pattern(c, {busy}, 256 * MiB, false)) << "reset before the end";
  EXPECT_EQ(c.stream(busy).data, "not now");
  EXPECT_EQ(c.stream(busy).reset_code, 0u);
  EXPECT_LT(c.stream(busy).sent, 20 * MiB);
  auto stalled = c.request(put_to("/refuse"), true);
  c.send(stalled, block());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.pump_until([&] { return c.stream(stalled).closed; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  EXPECT_EQ(c.stream(stalled).data, "not now");
  auto hello = c.get("/hello");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(hello).ended; }));
  EXPECT_EQ(c.stream(hello).data, "hello");
}

// Each read waits at most the idle time: a slow but moving body is not cut (the whole-body time
// of other routes does not apply), a stalled one is.
TEST(Http2StreamedBody, TheIdleLimitCutsOnlyAStalledBody) {
  auto opts = defaults();
  opts.body_timeout = 1s;
  opts.body_idle_timeout = 1s;
  Server server(opts);
  H2Client c(server.port());
  ASSERT_TRUE(c.ok());
  auto slow = c.request(put_to("/stream"), true);
  for (int i = 0; i < 6; ++i) {  // 2.4 s in all, never 1 s without a byte
    c.pump_until([] { return false; }, 400ms);
    c.send(slow, block().substr(static_cast<std::size_t>(i) * 1000, 1000));
  }
  c.end(slow);
  ASSERT_TRUE(c.pump_until([&] { return c.stream(slow).ended; }));
  EXPECT_EQ(c.stream(slow).data, expected_reply(6000));

  auto stalled = c.request(put_to("/stream"), true);
  c.send(stalled, block().substr(0, 1000));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.pump_until([&] { return c.stream(stalled).closed; }, 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(c.stream(stalled).status, 400);
  EXPECT_EQ(c.stream(stalled).data, "body timed out");
}

}  // namespace
}  // namespace nilvo::net
