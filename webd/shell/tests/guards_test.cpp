// The local web API's request guards: which Host/Origin pairs count as this machine's own page,
// where the token is taken from, and the three layers around a router (refusals, redirect,
// headers).
#include "webd/shell/guards.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

namespace nilvo::webd {
namespace {

namespace asio = boost::asio;
namespace http = net::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::uint16_t kPort = 7777;

net::HttpRequest request(std::string target, const Headers& headers, http::verb method = http::verb::get) {
  net::HttpRequest req(method, target, 11);
  for (const auto& [name, value] : headers) req.insert(name, value);
  return req;
}

TEST(RequestGuards, LocalOriginTable) {
  const std::vector<std::string> allowed{"box.lan", "other", "fe80::1", "box.lan:7777"};
  const auto loop = asio::ip::make_address("127.0.0.1");
  const auto foreign = asio::ip::make_address("192.0.2.9");
  struct Case {
    Headers headers;
    std::optional<asio::ip::address> peer;
    bool local;
  } cases[] = {
      {{{"host", "localhost:7777"}}, loop, true},
      {{{"host", "LOCALHOST"}}, loop, true},
      {{{"host", "127.0.0.1:7777"}}, loop, true},
      {{{"host", "[::1]:7777"}}, loop, true},
      {{{"host", "127.8.9.10"}}, loop, true},
      {{{"host", "localhost."}}, loop, false},
      {{{"host", "0.0.0.0"}}, loop, false},
      {{{"host", "127.1"}}, loop, false},
      {{{"host", "127.000.000.001"}}, loop, false},
      {{{"host", "[::ffff:127.0.0.1]"}}, loop, false},
      {{{"host", "::1"}}, loop, false},  // unbracketed: no host name left
      {{}, loop, false},
      {{{"host", "localhost"}}, std::nullopt, true},
      {{{"host", "BOX.lan:7777"}}, foreign, true},
      {{{"host", "localhost"}}, foreign, false},
      {{{"host", "[fe80::1]:7777"}}, foreign, true},
      {{{"host", "attacker.example"}}, loop, false},  // DNS rebinding: a foreign name
      // The page's own origin: http, an accepted host, the daemon's port.
      {{{"host", "localhost:7777"}, {"origin", "http://localhost:7777"}}, loop, true},
      {{{"host", "127.0.0.1:7777"}, {"origin", "http://127.0.0.1:7777"}}, loop, true},
      {{{"host", "[::1]:7777"}, {"origin", "http://[::1]:7777"}}, loop, true},
      // Another page of this machine: another port, another scheme, no port (80).
      {{{"host", "localhost:7777"}, {"origin", "http://localhost:8000"}}, loop, false},
      {{{"host", "localhost:7777"}, {"origin", "https://localhost:7777"}}, loop, false},
      {{{"host", "localhost:7777"}, {"origin", "http://localhost"}}, loop, false},
      {{{"host", "localhost"}, {"origin", "null"}}, loop, false},
      {{{"host", "localhost"}, {"origin", "http://localhost:7777x"}}, loop, false},
      {{{"host", "localhost"}, {"origin", "http://user@localhost:7777"}}, loop, false},
      {{{"host", "localhost"}, {"origin", "https://attacker.example:7777/x"}}, loop, false},
      {{{"host", "localhost"}, {"origin", "http://local\x01host"}}, loop, true},  // not visible ASCII: ignored
      {{{"host", "attacker.example"}, {"origin", "http://localhost:7777"}}, loop, false},
      {{{"host", "box.lan:7777"}, {"origin", "http://box.lan:7777"}}, foreign, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_origin(request("/", c.headers), allowed, c.peer, kPort), c.local)
        << ::testing::PrintToString(c.headers);
  }
}

TEST(RequestGuards, OriginParts) {
  EXPECT_EQ(parse_origin("http://localhost:7777"), (OriginParts{"http", "localhost", 7777}));
  EXPECT_EQ(parse_origin("HTTP://[::1]"), (OriginParts{"http", "::1", 80}));
  EXPECT_EQ(parse_origin("https://a.example"), (OriginParts{"https", "a.example", 443}));
  for (const char* bad : {"null", "http://", "http://:80", "http://a:", "http://a:99999", "http://[::1", "://a",
                          "http://[::1]x", "http://a:-1"}) {
    EXPECT_EQ(parse_origin(bad), std::nullopt) << bad;
  }
}

TEST(RequestGuards, TokenSourcesAndMatching) {
  auto header = request_token(request("/", {{"x-nilvo-token", "abc"}, {"cookie", "nilvo_local=zzz"}}));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->value, "abc");
  EXPECT_EQ(header->source, TokenSource::Header);
  auto cookie = request_token(request("/", {{"cookie", "a=1; nilvo_local = tok ; nilvo_local=second"}}));
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->value, "tok");
  EXPECT_EQ(cookie->source, TokenSource::Cookie);
  EXPECT_FALSE(request_token(request("/", {{"cookie", "novalue; other=1"}})));
  EXPECT_FALSE(request_token(request("/", {})));
  EXPECT_TRUE(token_matches("abcd", "abcd"));
  EXPECT_FALSE(token_matches("abce", "abcd"));
  EXPECT_FALSE(token_matches("abc", "abcd"));
  EXPECT_EQ(query_pair("a=1&token=x&token=y", "token"), "x");
  EXPECT_EQ(query_pair("tokens=1&=2", "token"), std::nullopt);

  auto page = token_page("/home/a&b/<cfg>/webd-token");
  EXPECT_EQ(page.result_int(), 401);
  EXPECT_EQ(page[http::field::cache_control], "no-store");
  EXPECT_NE(page.body().find("<code>/home/a&amp;b/&lt;cfg>/webd-token</code> in the <code>x-nilvo-token</code>"),
            std::string::npos)
      << page.body();
}

// The three layers around a router that serves GET "/" and GET "/api/defaults".
TEST(RequestGuards, LayersAroundTheRouter) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto state = std::make_shared<WebdState>();
  const std::string token(64, 'a');
  state->local_token = std::make_shared<const std::string>(token);
  state->allowed_hosts = std::make_shared<const std::vector<std::string>>();
  state->port = kPort;
  net::Router router;
  const auto ok = [](net::RequestContext&) -> asio::awaitable<net::Reply> {
    auto reply = net::text_reply(http::status::ok, "secret");
    reply.set(http::field::x_frame_options, "SAMEORIGIN");
    co_return reply;
  };
  router.route(http::verb::get, "/", ok);
  router.route(http::verb::get, "/api/defaults", ok);
  install_guards(router, state);

  const std::string cookie = "nilvo_local=" + token;
  struct Case {
    std::string target;
    Headers headers;
    http::verb method;
    int status;
  } cases[] = {
      {"/api/defaults", {{"host", "127.0.0.1:1"}, {"x-nilvo-token", token}}, http::verb::get, 200},
      {"/api/defaults", {{"host", "127.0.0.1:1"}}, http::verb::get, 401},
      {"/api/defaults", {{"host", "127.0.0.1:1"}, {"x-nilvo-token", "nope"}, {"cookie", cookie}}, http::verb::get, 401},
      {"/api/defaults", {{"host", "evil.example"}, {"x-nilvo-token", token}}, http::verb::get, 403},
      {"/api/defaults?token=" + token, {{"host", "localhost"}}, http::verb::get, 401},
      {"/no/such", {{"host", "localhost"}}, http::verb::get, 401},
      {"/no/such", {{"host", "localhost"}, {"x-nilvo-token", token}}, http::verb::get, 404},
      {"/?a=1&token=" + token, {{"host", "localhost"}}, http::verb::get, 303},
      {"/?token=x&token=" + token, {{"host", "localhost"}}, http::verb::get, 401},
      {"/?token=" + token, {{"host", "localhost"}}, http::verb::post, 401},
      {"/?token=" + token, {{"host", "localhost"}, {"cookie", cookie}}, http::verb::get, 200},
      // The page's own requests with the cookie.
      {"/api/defaults", {{"host", "localhost:7777"}, {"cookie", cookie}, {"sec-fetch-site", "same-origin"}},
       http::verb::get, 200},
      {"/api/defaults", {{"host", "localhost:7777"}, {"cookie", cookie}, {"sec-fetch-site", "none"}}, http::verb::get,
       200},
      // A page on another port of this machine is same-site: the cookie goes along, the guard
      // refuses. A top-level navigation to the page itself is served (it cannot be read).
      {"/api/defaults", {{"host", "localhost:7777"}, {"cookie", cookie}, {"sec-fetch-site", "same-site"}},
       http::verb::get, 403},
      {"/api/defaults", {{"host", "localhost:7777"}, {"cookie", cookie}, {"sec-fetch-site", "Cross-Site"}},
       http::verb::get, 403},
      {"/", {{"host", "localhost:7777"}, {"cookie", cookie}, {"sec-fetch-site", "same-site"}, {"sec-fetch-mode", "navigate"}},
       http::verb::get, 200},
      {"/api/defaults",
       {{"host", "localhost:7777"}, {"cookie", cookie}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"}},
       http::verb::get, 403},
      // A scripted client with the header is not a browser page; Sec-Fetch-Site does not apply.
      {"/api/defaults", {{"host", "localhost:7777"}, {"x-nilvo-token", token}, {"sec-fetch-site", "same-site"}},
       http::verb::get, 200},
      {"/api/defaults", {{"host", "localhost:7777"}, {"cookie", cookie}, {"origin", "http://localhost:8000"}},
       http::verb::get, 403},
  };
  for (const auto& c : cases) {
    auto req = request(c.target, c.headers, c.method);
    net::RequestContext ctx{req, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5000), false, {},
                            {}, {}};
    auto dispatching = router.dispatch(ctx);
    net::Reply reply = rt.block_on(std::move(dispatching));
    auto* res = std::get_if<net::HttpResponse>(&reply);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->result_int(), c.status) << c.target << " " << ::testing::PrintToString(c.headers);
    EXPECT_EQ((*res)[http::field::x_frame_options], "DENY");
    EXPECT_EQ((*res)["referrer-policy"], "no-referrer");
    EXPECT_EQ((*res)["cross-origin-resource-policy"], "same-origin");
    const std::string csp((*res)["content-security-policy"]);
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline'; style"), std::string::npos) << "scripts must not run inline: " << csp;
    EXPECT_TRUE(csp.ends_with("connect-src 'self'")) << csp;
    if (c.status != 200) {
      EXPECT_EQ(res->body().find("secret"), std::string::npos);
    }
    if (c.status == 303) {
      EXPECT_EQ((*res)[http::field::location], "/");
      EXPECT_EQ((*res)[http::field::set_cookie], "nilvo_local=" + token + "; Path=/; SameSite=Strict; HttpOnly");
    }
    if (c.status == 403) {
      EXPECT_EQ(res->body(), kForeignOriginText);
    }
  }
}

}  // namespace
}  // namespace nilvo::webd
