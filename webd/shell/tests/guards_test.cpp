// The local web API's request guards: which Host/Origin pairs count as this machine's own page,
// where the token and the page's cookie are taken from, the guards around a router (refusals,
// redirect, headers, bodies a GET does not take), and the page file the browser is opened on.
#include "webd/shell/guards.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <unistd.h>

namespace nilvo::webd {
namespace {

namespace asio = boost::asio;
namespace http = net::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The port the guard is told the daemon listens on. An Origin has to name it, while the port in a
// Host header is not held to it: a Host of port 1 is still served in the router test below.
constexpr std::uint16_t kPort = 7777;

// Builds a bare HTTP/1.1 request in memory (11 is the version), so the guards can be asked
// directly without a socket.
net::HttpRequest request(std::string target, const Headers& headers, http::verb method = http::verb::get) {
  net::HttpRequest req(method, target, 11);
  // insert adds a field even when the name is already there, where set would replace the earlier
  // one.
  for (const auto& [name, value] : headers) req.insert(name, value);
  return req;
}

// Calls is_local_origin alone. The peer decides which Host names count: localhost passes from
// loopback and is refused from a foreign address, which needs a name from the allowed list. An
// Origin, when sent, has to pass as well, so a good Host does not make up for a bad Origin, nor
// the other way round.
TEST(RequestGuards, LocalOriginTable) {
  // IPv6 entries stand here without brackets: the Host "[fe80::1]:7777" matches "fe80::1" once its
  // brackets and port are gone. Letter case does not matter, as the BOX.lan row shows.
  const std::vector<std::string> allowed{"box.lan", "other", "fe80::1", "box.lan:7777"};
  const auto loop = asio::ip::make_address("127.0.0.1");
  // A documentation address, standing for a peer on another machine.
  const auto foreign = asio::ip::make_address("192.0.2.9");
  struct Case {
    Headers headers;
    // Empty when the peer's address is not known; localhost is then accepted as it is for a
    // loopback peer.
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
      {{{"host", "localhost:7777"}, {"origin", "http://local\x01host"}}, loop, false},  // unreadable: refused
      {{{"host", "localhost:7777"}, {"origin", "http://localhost:7777\xC3\xA9"}}, loop, false},
      {{{"host", "attacker.example"}, {"origin", "http://localhost:7777"}}, loop, false},
      {{{"host", "box.lan:7777"}, {"origin", "http://box.lan:7777"}}, foreign, true},
  };
  // The rows have no names, so a failure prints the headers to tell which one it was.
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_origin(request("/", c.headers), allowed, c.peer, kPort), c.local)
        << ::testing::PrintToString(c.headers);
  }
}

// Parsing is strict: an Origin either yields all three parts or nothing, so the caller never
// compares a half-read one.
TEST(RequestGuards, OriginParts) {
  EXPECT_EQ(parse_origin("http://localhost:7777"), (OriginParts{"http", "localhost", 7777}));
  EXPECT_EQ(parse_origin("HTTP://[::1]"), (OriginParts{"http", "::1", 80}));
  EXPECT_EQ(parse_origin("https://a.example"), (OriginParts{"https", "a.example", 443}));
  // In turn: the opaque origin browsers send as "null", an empty host twice, an empty port, a port
  // above 65535, an unclosed bracket, no scheme, text after the closing bracket, and a negative
  // port.
  for (const char* bad : {"null", "http://", "http://:80", "http://a:", "http://a:99999", "http://[::1", "://a",
                          "http://[::1]x", "http://a:-1"}) {
    EXPECT_EQ(parse_origin(bad), std::nullopt) << bad;
  }
}

// Goes from the small readers up to credentials, which combines them, and ends with the page shown
// to a browser that has no valid token.
TEST(RequestGuards, TokenSourcesAndMatching) {
  EXPECT_EQ(header_token(request("/", {{"x-nilvo-token", "abc"}, {"cookie", "nilvo_local=zzz"}})), "abc");
  // A cookie is never reported as the header token. The two carry different secrets, and
  // credentials has to tell them apart.
  EXPECT_EQ(header_token(request("/", {{"cookie", "nilvo_local=zzz"}})), std::nullopt);
  // Blanks around the name and the value are cut, every piece of that name is returned in the
  // order sent, and a piece without "=" is skipped.
  EXPECT_EQ(cookie_values(request("/", {{"cookie", "a=1; nilvo_local = tok ; nilvo_local=second;nilvo_local"}})),
            (std::vector<std::string_view>{"tok", "second"}));
  // The name is compared whole: nilvo_locals is another cookie, not a longer spelling of this one.
  EXPECT_TRUE(cookie_values(request("/", {{"cookie", "novalue; other=1; nilvo_locals=x"}})).empty());
  EXPECT_TRUE(cookie_values(request("/", {})).empty());

  // The header is the token; the cookie is the page's own value. Any nilvo_local piece may be
  // it: a page on another port can set one of its own, which the browser sends first.
  const std::string token(64, 't'), cookie(64, 'c');
  struct Case {
    Headers headers;
    // Which secret let the request in, or empty for none. Once the token header is present it
    // alone decides, so a wrong header fails even beside a good cookie.
    std::optional<TokenSource> source;
  } cases[] = {
      {{{"x-nilvo-token", token}}, TokenSource::Header},
      {{{"x-nilvo-token", cookie}}, std::nullopt},
      {{{"x-nilvo-token", "nope"}, {"cookie", "nilvo_local=" + cookie}}, std::nullopt},  // not rescued
      {{{"cookie", "nilvo_local=" + cookie}}, TokenSource::Cookie},
      {{{"cookie", "nilvo_local=junk; nilvo_local=" + cookie}}, TokenSource::Cookie},
      {{{"cookie", "theme=dark; nilvo_local=" + cookie + "; nilvo_local=junk"}}, TokenSource::Cookie},
      {{{"cookie", "nilvo_local=" + token}}, std::nullopt},  // the token is not the cookie
      {{{"cookie", "nilvo_local=" + cookie.substr(1) + "x"}}, std::nullopt},
      {{{"cookie", "nilvo_local=junk"}}, std::nullopt},
      {{}, std::nullopt},
  };
  // Token and cookie have the same length but different letters, so a swapped pair is refused for
  // its content and not for its size.
  for (const auto& c : cases) {
    EXPECT_EQ(credentials(request("/", c.headers), token, cookie), c.source) << ::testing::PrintToString(c.headers);
  }
  // An empty expected value must match nothing. Otherwise a state whose secret is not set would
  // admit a request that sends an empty one; the next line holds the same for the header.
  EXPECT_EQ(credentials(request("/", {{"cookie", "nilvo_local="}}), token, ""), std::nullopt) << "no value, no cookie";
  EXPECT_EQ(credentials(request("/", {{"x-nilvo-token", ""}}), "", cookie), std::nullopt);
  EXPECT_TRUE(token_matches("abcd", "abcd"));
  EXPECT_FALSE(token_matches("abce", "abcd"));
  // A correct prefix is not enough: the lengths must agree too.
  EXPECT_FALSE(token_matches("abc", "abcd"));
  // The first of repeated names wins. The router test relies on this: "/?token=x&token=" with the
  // right token after it is answered 401.
  EXPECT_EQ(query_pair("a=1&token=x&token=y", "token"), "x");
  EXPECT_EQ(query_pair("tokens=1&=2", "token"), std::nullopt);

  // The path holds "&" and "<" to show that it is escaped before it goes into the HTML; ">" stays
  // as it is in this text.
  auto page = token_page("/home/a&b/<cfg>/webd-token");
  EXPECT_EQ(page.result_int(), 401);
  // Keeps the refusal out of the browser's cache, so a later visit with a valid cookie is not
  // answered with the stored page.
  EXPECT_EQ(page[http::field::cache_control], "no-store");
  EXPECT_NE(page.body().find("<code>/home/a&amp;b/&lt;cfg>/webd-token</code> in the <code>x-nilvo-token</code>"),
            std::string::npos)
      << page.body();
}

// The guards around a router that serves GET "/" and GET "/api/defaults".
TEST(RequestGuards, LayersAroundTheRouter) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto state = std::make_shared<WebdState>();
  const std::string token(64, 'a');
  const std::string page_cookie(64, 'c');
  state->local_token = std::make_shared<const std::string>(token);
  state->page_cookie = std::make_shared<const std::string>(page_cookie);
  // No extra host names, so only loopback names pass and evil.example gets 403 even with the right
  // token.
  state->allowed_hosts = std::make_shared<const std::vector<std::string>>();
  state->port = kPort;
  net::Router router;
  // The body marks a reply that came from a handler, and the SAMEORIGIN header is there to be
  // overwritten: the loop below expects DENY on every reply, this one included.
  const auto ok = [](net::RequestContext&) -> asio::awaitable<net::Reply> {
    auto reply = net::text_reply(http::status::ok, "secret");
    reply.set(http::field::x_frame_options, "SAMEORIGIN");
    co_return reply;
  };
  router.route(http::verb::get, "/", ok);
  router.route(http::verb::get, "/api/defaults", ok);
  // DELETE needs a route for its row to get as far as the 413. POST has none, so its row ends at
  // 405 although a body follows.
  router.route(http::verb::delete_, "/api/defaults", ok);
  install_guards(router, state);

  const std::string cookie = "nilvo_local=" + page_cookie;
  struct Case {
    std::string target;
    Headers headers;
    http::verb method;
    int status;
    // Left out by most rows, which then declare no body.
    bool body_follows = false;
  } cases[] = {
      {"/api/defaults", {{"host", "127.0.0.1:1"}, {"x-nilvo-token", token}}, http::verb::get, 200},
      {"/api/defaults", {{"host", "127.0.0.1:1"}}, http::verb::get, 401},
      {"/api/defaults", {{"host", "127.0.0.1:1"}, {"x-nilvo-token", "nope"}, {"cookie", cookie}}, http::verb::get, 401},
      {"/api/defaults", {{"host", "127.0.0.1:1"}, {"cookie", "nilvo_local=" + token}}, http::verb::get, 401},
      {"/api/defaults", {{"host", "evil.example"}, {"x-nilvo-token", token}}, http::verb::get, 403},
      {"/api/defaults?token=" + token, {{"host", "localhost"}}, http::verb::get, 401},
      {"/no/such", {{"host", "localhost"}}, http::verb::get, 401},
      {"/no/such", {{"host", "localhost"}, {"x-nilvo-token", token}}, http::verb::get, 404},
      {"/?a=1&token=" + token, {{"host", "localhost"}}, http::verb::get, 303},
      {"/?token=x&token=" + token, {{"host", "localhost"}}, http::verb::get, 401},
      {"/?token=" + token, {{"host", "localhost"}}, http::verb::post, 401},
      {"/?token=" + token, {{"host", "localhost"}, {"cookie", cookie}}, http::verb::get, 200},
      // The page's own requests with the cookie, also behind a piece another port planted.
      {"/api/defaults", {{"host", "localhost:7777"}, {"cookie", cookie}, {"sec-fetch-site", "same-origin"}},
       http::verb::get, 200},
      {"/api/defaults", {{"host", "localhost:7777"}, {"cookie", "nilvo_local=junk; " + cookie}}, http::verb::get, 200},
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
      // A GET, HEAD or DELETE that declares a body: refused once the guards pass, as before it
      // was never read.
      {"/api/defaults", {{"host", "localhost"}, {"x-nilvo-token", token}}, http::verb::get, 413, true},
      {"/api/defaults", {{"host", "localhost"}, {"x-nilvo-token", token}}, http::verb::head, 413, true},
      {"/api/defaults", {{"host", "localhost"}, {"x-nilvo-token", token}}, http::verb::delete_, 413, true},
      {"/api/defaults", {{"host", "localhost"}}, http::verb::get, 401, true},
      {"/api/defaults", {{"host", "evil.example"}, {"x-nilvo-token", token}}, http::verb::get, 403, true},
      {"/api/defaults", {{"host", "localhost"}, {"x-nilvo-token", token}}, http::verb::post, 405, true},
  };
  // Each row shows which check speaks first. A foreign host gives 403 even with a valid token and
  // a body, a missing token gives 401 even for an unknown path, and 404, 405 and 413 are seen only
  // by a request that has passed both.
  for (const auto& c : cases) {
    auto req = request(c.target, c.headers, c.method);
    // The peer is loopback. Path and query, the last two members, stay empty, since dispatch works
    // from the request's target; the direct guard_request calls in the next test have to fill them
    // in.
    net::RequestContext ctx{req, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5000), false, {},
                            {}, {}};
    // Only the flag is set and no bytes are supplied, so the 413 rests on the declared body alone.
    ctx.body_follows = c.body_follows;
    auto dispatching = router.dispatch(ctx);
    net::Reply reply = rt.block_on(std::move(dispatching));
    // A reply can hold other alternatives than a plain response; these routes and refusals must
    // all give this one.
    auto* res = std::get_if<net::HttpResponse>(&reply);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->result_int(), c.status) << c.target << " " << ::testing::PrintToString(c.headers);
    // Checked for every row, because refusals, the redirect and the 404 need these headers as much
    // as a served page does.
    EXPECT_EQ((*res)[http::field::x_frame_options], "DENY");
    EXPECT_EQ((*res)["referrer-policy"], "no-referrer");
    EXPECT_EQ((*res)["cross-origin-resource-policy"], "same-origin");
    const std::string csp((*res)["content-security-policy"]);
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
    // Looks for 'unsafe-inline' as the last source before the style directive, which is where it
    // would stand at the end of script-src. The same word inside the style directive itself is not
    // matched.
    EXPECT_EQ(csp.find("unsafe-inline'; style"), std::string::npos) << "scripts must not run inline: " << csp;
    // With 'self' as the last word of the policy, no further source follows it for connections.
    EXPECT_TRUE(csp.ends_with("connect-src 'self'")) << csp;
    // A refused or redirected request must not carry anything the handler wrote.
    if (c.status != 200) {
      EXPECT_EQ(res->body().find("secret"), std::string::npos);
    }
    // The redirect drops the whole query, so the token leaves the address bar, and the cookie it
    // sets holds the page's own value and not the token.
    if (c.status == 303) {
      EXPECT_EQ((*res)[http::field::location], "/");
      EXPECT_EQ((*res)[http::field::set_cookie], "nilvo_local=" + page_cookie + "; Path=/; SameSite=Lax; HttpOnly");
    }
    if (c.status == 403) {
      EXPECT_EQ(res->body(), kForeignOriginText);
    }
    if (c.status == 413) {
      EXPECT_EQ(res->body(), "request too large");
    }
  }
}

// The page file the browser was opened on goes once the browser comes to the entry URL.
TEST(RequestGuards, TheEntryUrlRemovesThePageFileTheBrowserWasOpenedOn) {
  // The process id keeps test runs that overlap out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("nilvo-opener-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  WebdState state;
  const std::string token(64, 'a');
  state.local_token = std::make_shared<const std::string>(token);
  state.page_cookie = std::make_shared<const std::string>(std::string(64, 'c'));
  state.port = kPort;
  state.opener_page = std::make_shared<OpenerPage>();
  const auto file = opener_page_path(dir, 42);
  EXPECT_EQ(file, dir / "nilvod-42-open.html");
  ASSERT_TRUE(state.opener_page->write(file, "http://127.0.0.1:7777/?token=" + token));
  // The file contains the token, so its owner alone may read or write it.
  EXPECT_EQ((std::filesystem::status(file).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The guard is called without a router, so the path and the query are given by hand.
  auto req = request("/?token=x", {{"host", "localhost"}});
  net::RequestContext ctx{req, {}, false, {}, "/", "token=x"};
  EXPECT_EQ(guard_request(state, ctx)->result_int(), 401);
  EXPECT_TRUE(std::filesystem::exists(file)) << "a wrong token is not the browser arriving";
  auto entry = request("/?token=" + token, {{"host", "localhost"}});
  // substr(2) cuts the leading "/?". The view points into entry's target, so entry has to outlive
  // this context.
  net::RequestContext entry_ctx{entry, {}, false, {}, "/", std::string_view(entry.target()).substr(2)};
  EXPECT_EQ(guard_request(state, entry_ctx)->result_int(), 303);
  // The file may go a little after the reply is returned, so this polls for up to 200 times 10 ms,
  // two seconds, before the check.
  for (int i = 0; i < 200 && std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(dir);
}

// The page file forwards to the entry URL, escaped for HTML.
TEST(RequestGuards, ThePageFileForwardsToTheEntryUrl) {
  // The URL carries the characters that could end an attribute or open a tag: a quote, "<", ">"
  // and "&".
  const auto html = opener_page_html("http://127.0.0.1:7777/?token=ab&x=\"<y>");
  const std::string escaped = "http://127.0.0.1:7777/?token=ab&amp;x=&quot;&lt;y&gt;";
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">"), std::string::npos) << html;
  // The link carries the same escaped URL, for a browser that does not follow the refresh.
  EXPECT_NE(html.find("<a href=\"" + escaped + "\">"), std::string::npos) << html;
  EXPECT_EQ(html.find("<y>"), std::string::npos);
}

}  // namespace
}  // namespace nilvo::webd
