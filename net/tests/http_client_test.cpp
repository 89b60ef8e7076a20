/*
 * Runs the curl-backed HTTP client against a loopback server whose replies are scripted by request
 * target, so each outcome can be provoked by choosing a path. A fetch yields either a reply,
 * whatever its status, or an error that names the stage it failed in, the status if an answer had
 * begun, and whether the watch stopped it. Tests set the fixture's options and then fetch, since
 * the options are passed along with every call. The last test builds its own server and puts the
 * plain and the pooled client through the same steps.
 */
#include "net/http_client.hpp"

#include "net/tests/local_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace nilvo::net {
namespace {

using test::LocalHttpServer;
using test::LocalReply;
using Stage = HttpClientError::Stage;

// Maps a target to its scripted reply. Normal targets answer whole; the other modes leave the
// exchange unfinished at a chosen point: no answer at all, a body that stops moving, or a body
// that is cut. Only /hello repeats the method, which lets a test see what was really sent. An
// unlisted target gives 500, so a mistyped path fails the status or body check.
LocalReply route(const std::string& method, const std::string& target) {
  if (target == "/hello") return {200, method + " hello", {{"X-Kind", "greeting"}}, LocalReply::Mode::Normal};
  if (target == "/missing") return {404, "<html>not here</html>", {}, LocalReply::Mode::Normal};
  if (target == "/moved") return {302, "", {{"Location", "/hello"}}, LocalReply::Mode::Normal};
  if (target == "/big") return {200, std::string(2048, 'x'), {}, LocalReply::Mode::Normal};
  if (target == "/silent") return {200, "", {}, LocalReply::Mode::NoAnswer};
  if (target == "/stall") return {200, "part", {}, LocalReply::Mode::StallBody};
  if (target == "/cut-error") return {503, "{\"err", {}, LocalReply::Mode::CutBody};
  return {500, "?", {}, LocalReply::Mode::Normal};
}

// GoogleTest builds a new fixture for each test, so options changed in one test do not reach
// another. Members are destroyed in reverse order, so the fixture lets go of its client before the
// server goes away.
struct Client : ::testing::Test {
  LocalHttpServer server{route};
  std::shared_ptr<HttpClient> client = make_curl_http_client();
  HttpClientOptions opts;

  // Reads opts at the time of the call: a test changes a field between two calls to compare the
  // outcomes.
  auto get(const std::string& url) { return client->fetch(HttpClientRequest{"GET", url, {}, std::nullopt}, opts); }
};

TEST_F(Client, ReturnsStatusHeadersAndBodyOfAnyStatus) {
  auto ok = get(server.url("/hello"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "GET hello");
  // Compares name and value as exact strings, so the header must come back in the case the server
  // sent it.
  EXPECT_NE(std::find(ok->headers.begin(), ok->headers.end(), std::pair<std::string, std::string>("X-Kind", "greeting")),
            ok->headers.end());
  auto missing = get(server.url("/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "<html>not here</html>");
  auto posted = client->fetch(HttpClientRequest{"POST", server.url("/hello"), {{"Content-Type", "text/plain"}}, "x"}, opts);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "POST hello");
}

TEST_F(Client, RedirectsOnlyWhenAsked) {
  auto plain = get(server.url("/moved"));
  ASSERT_TRUE(plain);
  // An unfollowed redirect is a successful fetch that carries the 302 itself, not an error.
  EXPECT_EQ(plain->status, 302);
  opts.follow_redirects = true;
  auto followed = get(server.url("/moved"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "GET hello");
}

TEST_F(Client, BodyBound) {
  // The body of /big is 2048 bytes, twice this bound.
  opts.max_body = 1024;
  auto big = get(server.url("/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().stage, Stage::Body);
  EXPECT_EQ(big.error().text, "response body exceeds 1024 bytes");
  // A HEAD reply names a length but carries no body: the bound does not apply to it.
  auto head = client->fetch(HttpClientRequest{"HEAD", server.url("/big"), {}, std::nullopt}, opts);
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(head->status, 200);
  // The bound is inclusive: 2048 bytes pass under a limit of 2048.
  opts.max_body = 2048;
  EXPECT_TRUE(get(server.url("/big")));
}

TEST_F(Client, ResolveEntriesPinTheAddress) {
  // The entry has curl's host:port:address form, and its port must match the one in the URL to
  // apply. Names under .test are reserved and not found in public DNS, so reaching the server
  // shows that the entry was used.
  opts.resolve = {"jwks.nilvo.test:" + std::to_string(server.port()) + ":127.0.0.1"};
  auto r = get("http://jwks.nilvo.test:" + std::to_string(server.port()) + "/hello");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "GET hello");
}

TEST_F(Client, TimeoutsTellTheRequestFromTheBody) {
  // One limit covers both cases; the stage tells how far the exchange got. /silent sends no status
  // line, so it fails as a request, while /stall has sent its 200 and part of the body, so it
  // fails as a body and keeps that status.
  opts.timeout = std::chrono::milliseconds(300);
  auto silent = get(server.url("/silent"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().stage, Stage::Request);
  EXPECT_NE(silent.error().text.find("timed out"), std::string::npos) << silent.error().text;
  auto stall = get(server.url("/stall"));
  ASSERT_FALSE(stall);
  EXPECT_EQ(stall.error().stage, Stage::Body);
  EXPECT_EQ(stall.error().status, 200);
}

// An answer whose body is cut off still tells its status; a request without an answer has none.
TEST_F(Client, ABodyCutShortKeepsItsStatus) {
  auto cut = get(server.url("/cut-error"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().stage, Stage::Body);
  EXPECT_EQ(cut.error().status, 503);
  auto refused = get("http://127.0.0.1:9/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, Stage::Request);
  EXPECT_EQ(refused.error().status, 0);
}

// The watch sees whether the answer began and how much of its body came, keeps being called
// while nothing moves, and its "stop" ends the exchange marked as stopped.
TEST_F(Client, WatchSeesIdleExchangesAndStopsThem) {
  using Clock = std::chrono::steady_clock;
  // Far above the watch's one second, so the watch and not the timeout ends each exchange; the
  // five-second check below tells the two apart.
  opts.timeout = std::chrono::seconds(20);
  struct Case {
    std::string target;
    bool answered;
    std::uint64_t received;
    Stage stage;
  };
  // The 4 bytes received are the "part" that /stall sends before it stops.
  for (const auto& k : {Case{"/silent", false, 0, Stage::Request}, Case{"/stall", true, 4, Stage::Body}}) {
    HttpClientOptions::Transfer last;
    int calls = 0;
    const auto start = Clock::now();
    // The callback holds references to locals of this loop pass while opts outlives them, so a new
    // watch must be set before any fetch that follows the pass.
    opts.watch = [&](const HttpClientOptions::Transfer& t) {
      last = t;
      ++calls;
      return Clock::now() - start < std::chrono::milliseconds(1000);
    };
    auto stopped = get(server.url(k.target));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(stopped) << k.target;
    EXPECT_TRUE(stopped.error().stopped) << k.target;
    EXPECT_EQ(stopped.error().stage, k.stage) << k.target;
    EXPECT_EQ(last.answered, k.answered) << k.target;
    EXPECT_EQ(last.received, k.received) << k.target;
    EXPECT_GE(calls, 2) << k.target;
    EXPECT_LT(took, std::chrono::seconds(5)) << k.target;
  }
  // A watch that never stops changes nothing; failures it did not cause are not "stopped".
  opts.watch = [](const HttpClientOptions::Transfer&) { return true; };
  auto ok = get(server.url("/hello"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "GET hello");
  // The watch set above still returns true here, so this failure comes from the timeout alone.
  opts.timeout = std::chrono::milliseconds(300);
  auto timed_out = get(server.url("/silent"));
  ASSERT_FALSE(timed_out);
  EXPECT_FALSE(timed_out.error().stopped);
}

TEST_F(Client, RefusesOtherSchemesAndHeaderInjection) {
  auto file = get("file:///etc/hostname");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().stage, Stage::Request);
  // Sent as it stands, the line break in the value would start a second header field, X-B.
  auto injected = client->fetch(HttpClientRequest{"GET", server.url("/hello"), {{"X-A", "1\r\nX-B: 2"}}, std::nullopt}, opts);
  ASSERT_FALSE(injected);
  // Zero requests shows that the header was refused before anything was sent, not answered with an
  // error by the server.
  EXPECT_EQ(server.requests(), 0);
  // Nothing listens on port 1 of loopback.
  auto refused = get("http://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, Stage::Request);
}

TEST_F(Client, AsyncFetchRunsOffTheRuntime) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, async_fetch(client, HttpClientRequest{"GET", server.url("/hello"), {}, std::nullopt}, opts),
                                 boost::asio::use_future);
  // Runs the coroutine on this thread until no work is left. The future must be read afterwards:
  // waiting on it first would block forever, as nothing else drives io.
  io.run();
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET hello");
}

}  // namespace
}  // namespace nilvo::net

namespace nilvo::net {
namespace {

// A 2xx body goes to the sink beyond the body bound, a refusal's body stays in the reply; a
// sink that says stop ends the fetch as a body failure; the pooled client answers the same.
TEST(ClientStreams, BodySinkAndPooledClient) {
  test::LocalHttpServer server{[](const std::string&, const std::string& target) {
    if (target == "/big") return test::LocalReply{200, std::string(4096, 'y'), {}, test::LocalReply::Mode::Normal};
    return test::LocalReply{404, "gone", {}, test::LocalReply::Mode::Normal};
  }};
  for (auto client : {make_curl_http_client(), make_pooled_curl_http_client()}) {
    HttpClientOptions opts;
    opts.max_body = 100;
    std::string got;
    // This sink stays set for the 404 fetch below, so its status check would also fail if a
    // refusal's body were handed to it.
    opts.body_sink = [&](long status, const auto&, std::string_view chunk) {
      EXPECT_EQ(status, 200);
      got.append(chunk);
      return true;
    };
    // The 4096 bytes are far over the bound of 100, yet the fetch succeeds with an empty body
    // because the sink took them.
    auto big = client->fetch(HttpClientRequest{"GET", server.url("/big"), {}, std::nullopt}, opts);
    ASSERT_TRUE(big) << big.error().text;
    EXPECT_EQ(big->body, "");
    EXPECT_EQ(got, std::string(4096, 'y'));
    EXPECT_EQ(big->version, "HTTP/1.1");
    auto refused = client->fetch(HttpClientRequest{"GET", server.url("/other"), {}, std::nullopt}, opts);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
    EXPECT_EQ(refused->body, "gone");
    // Returning false at the first chunk ends the fetch, although the server's answer was a
    // complete 200.
    opts.body_sink = [](long, const auto&, std::string_view) { return false; };
    auto stopped = client->fetch(HttpClientRequest{"GET", server.url("/big"), {}, std::nullopt}, opts);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().stage, HttpClientError::Stage::Body);
  }
}

}  // namespace
}  // namespace nilvo::net
