// The route table and what this module serves on it: pages, assets, catalogs, the CSRF token,
// the router's own answers, all behind the guards.
#include "webd/daemon/router.hpp"
#include "webd/daemon/daemon.hpp"

#include "webd/tests/support/live_daemon.hpp"
#include "tests/testkit/regex.hpp"
#include "webd/shell/assets.hpp"
#include "locales/locales.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>

namespace nilvo::webd {
namespace {

namespace http = net::http;
using testing::LiveDaemon;

// The daemon's whole surface, row by row: every route the page and the command line call is
// served, by exactly one handler, and nothing else is.
TEST(RouteTable, EveryRowHasItsHandlerAndNoOtherRowExists) {
  // Seven paths stand here twice, under two methods each: /api/settings, the contact request,
  // accept and decline paths, and the offers, messages and chat-prefs lists. HEAD has no row of
  // its own, although the server answers it where a GET row exists. The order of the rows does not
  // matter, since the comparison is made on sets.
  const std::vector<std::pair<http::verb, std::string_view>> expected{
      {http::verb::get, "/"},
      {http::verb::get, "/index.html"},
      {http::verb::get, "/app.js"},
      {http::verb::get, "/style.css"},
      {http::verb::get, "/nilvo-icon.png"},
      {http::verb::get, "/locales/{code}"},
      {http::verb::get, "/api/csrf"},
      {http::verb::get, "/api/defaults"},
      {http::verb::get, "/api/settings"},
      {http::verb::post, "/api/settings"},
      {http::verb::get, "/api/auth/whoami"},
      {http::verb::post, "/api/auth/login"},
      {http::verb::post, "/api/auth/setup-2fa"},
      {http::verb::post, "/api/auth/logout"},
      {http::verb::post, "/api/profile/reset"},
      {http::verb::get, "/api/diagnostics"},
      {http::verb::post, "/api/diagnostics/clear"},
      {http::verb::get, "/api/interfaces"},
      {http::verb::get, "/api/firewall"},
      {http::verb::post, "/api/firewall/add"},
      {http::verb::post, "/api/firewall/remove"},
      {http::verb::get, "/api/gencode"},
      {http::verb::post, "/api/pick"},
      {http::verb::post, "/api/host"},
      {http::verb::post, "/api/host/add"},
      {http::verb::post, "/api/host/upload"},
      {http::verb::post, "/api/host/remove"},
      {http::verb::post, "/api/host/clear"},
      {http::verb::post, "/api/host/files"},
      {http::verb::post, "/api/join"},
      {http::verb::post, "/api/download"},
      {http::verb::post, "/api/pause"},
      {http::verb::post, "/api/speedtest"},
      {http::verb::post, "/api/host/speedtest"},
      {http::verb::post, "/api/speedtest/cancel"},
      {http::verb::post, "/api/speedtest/info"},
      {http::verb::post, "/api/st/start"},
      {http::verb::get, "/api/st/status"},
      {http::verb::post, "/api/st/cancel"},
      {http::verb::post, "/api/bench/start"},
      {http::verb::get, "/api/bench/status"},
      {http::verb::post, "/api/bench/cancel"},
      {http::verb::post, "/api/disconnect"},
      {http::verb::post, "/api/confirm-sas"},
      {http::verb::get, "/api/events"},
      {http::verb::get, "/api/cloud/status"},
      {http::verb::post, "/api/cloud/list"},
      {http::verb::post, "/api/cloud/upload"},
      {http::verb::post, "/api/cloud/upload-confirm"},
      {http::verb::post, "/api/cloud/download"},
      {http::verb::post, "/api/cloud/rm"},
      {http::verb::post, "/api/cloud/mkdir"},
      {http::verb::post, "/api/cloud/rename"},
      {http::verb::post, "/api/cloud/share"},
      {http::verb::get, "/api/cloud/shares"},
      {http::verb::post, "/api/cloud/share-revoke"},
      {http::verb::post, "/api/cloud/share-update"},
      {http::verb::post, "/api/cloud/cancel"},
      {http::verb::post, "/api/cloud/cancel-all"},
      {http::verb::post, "/api/cloud/speedtest"},
      {http::verb::post, "/api/cloud/speedtest-forget"},
      {http::verb::get, "/api/cloud/progress"},
      {http::verb::get, "/api/s3/providers"},
      {http::verb::get, "/api/s3/profiles"},
      {http::verb::post, "/api/s3/save"},
      {http::verb::post, "/api/s3/delete"},
      {http::verb::post, "/api/s3/test"},
      {http::verb::post, "/api/s3/connect"},
      {http::verb::post, "/api/s3/connect-cancel"},
      {http::verb::get, "/api/s3/state"},
      {http::verb::post, "/api/s3/gdrive-start"},
      {http::verb::get, "/api/s3/gdrive-status"},
      {http::verb::post, "/api/s3/create-bucket"},
      {http::verb::post, "/api/s3/disconnect"},
      {http::verb::post, "/api/s3/list"},
      {http::verb::post, "/api/s3/rm"},
      {http::verb::post, "/api/s3/rename"},
      {http::verb::post, "/api/s3/mkdir"},
      {http::verb::post, "/api/s3/upload"},
      {http::verb::post, "/api/s3/download"},
      {http::verb::post, "/api/s3/cancel"},
      {http::verb::post, "/api/s3/cancel-all"},
      {http::verb::post, "/api/s3/speedtest"},
      {http::verb::post, "/api/s3/autotune"},
      {http::verb::get, "/api/s3/progress"},
      {http::verb::get, "/api/tag/me"},
      {http::verb::get, "/api/tag/suggest"},
      {http::verb::get, "/api/tag/check"},
      {http::verb::get, "/api/tag/resolve/{tag}"},
      {http::verb::post, "/api/tag/claim"},
      {http::verb::post, "/api/tag/settings"},
      {http::verb::post, "/api/tag/key"},
      {http::verb::get, "/api/tag/pins"},
      {http::verb::delete_, "/api/tag/pins/{tag}"},
      {http::verb::get, "/api/tag/contacts"},
      {http::verb::post, "/api/tag/contacts/request"},
      {http::verb::delete_, "/api/tag/contacts/request"},
      {http::verb::post, "/api/tag/contacts/accept"},
      {http::verb::delete_, "/api/tag/contacts/accept"},
      {http::verb::post, "/api/tag/contacts/decline"},
      {http::verb::delete_, "/api/tag/contacts/decline"},
      {http::verb::delete_, "/api/tag/contacts/{tag}"},
      {http::verb::get, "/api/tag/offers"},
      {http::verb::post, "/api/tag/offers"},
      {http::verb::post, "/api/tag/offers/{id}/accept"},
      {http::verb::post, "/api/tag/offers/{id}/decline"},
      {http::verb::post, "/api/tag/offers/{id}/cancel"},
      {http::verb::get, "/api/tag/messages"},
      {http::verb::post, "/api/tag/messages"},
      {http::verb::post, "/api/tag/messages/{id}/delete"},
      {http::verb::get, "/api/tag/chat-prefs"},
      {http::verb::post, "/api/tag/chat-prefs"}};
  // The table is built from a freshly made state, with no listener and no request, so this test
  // looks at the registrations alone and runs no handler.
  const auto state = std::make_shared<const WebdState>(make_webd_state());
  const RouteSet routes = daemon_routes(state);
  std::set<std::pair<http::verb, std::string>> served;
  std::set<std::string> patterns;
  for (const auto& row : routes.rows()) {
    // insert() gives second == false when the same method and path came before. Without this check
    // the set would swallow the repeat and the comparison below would still hold.
    EXPECT_TRUE(served.insert({row.method, row.path}).second) << row.path << " twice";
    // A row can exist and still hold an empty function, which would show only when a request
    // reached it.
    EXPECT_TRUE(row.handler.handler) << row.path;
    // Paths are gathered without their method, so GET and POST on /api/settings count as one
    // pattern here and as two entries in served.
    patterns.insert(row.path);
  }
  // The string_view paths are copied into strings so that both sets have the same type. Comparing
  // whole sets fails in both directions, for a route that is missing and for one that was added
  // without being listed.
  std::set<std::pair<http::verb, std::string>> wanted;
  for (const auto& [method, path] : expected) wanted.insert({method, std::string(path)});
  EXPECT_EQ(served, wanted);
  // Counted on the rows themselves, because a set hides duplicates. A new route needs its line in
  // the table above and a new number here.
  EXPECT_EQ(routes.rows().size(), 112u);
  // 112 rows less the 7 paths that serve two methods leave 105 patterns. A second method on a
  // known path raises only the row count, while a new path raises both.
  EXPECT_EQ(patterns.size(), 105u);
  // The shell's own rows.
  RouteSet shell;
  // The shell's rows are added to an empty set, to see what this one function brings by itself.
  // The check below goes one way: a listed path must be there, but further paths are allowed and
  // methods are not compared.
  add_shell_routes(shell, state);
  std::set<std::string> shell_paths;
  for (const auto& row : shell.rows()) shell_paths.insert(row.path);
  for (const char* path : {"/", "/index.html", "/app.js", "/style.css", "/nilvo-icon.png", "/locales/{code}", "/api/csrf",
                           "/api/events", "/api/settings", "/api/defaults", "/api/auth/whoami", "/api/auth/login",
                           "/api/auth/setup-2fa", "/api/auth/logout", "/api/profile/reset"}) {
    EXPECT_TRUE(shell_paths.count(path)) << path;
  }
}

// The key of a row is method and path together, so GET /x and POST /x live side by side and only
// the second GET /x throws.
TEST(RouteTable, ASecondRowForOneRouteOrARowWithoutHandlerIsRefused) {
  RouteSet routes;
  // This handler is never run. It only has to be non-empty, so that the repeated key is the one
  // reason left for the first throw.
  const RouteHandler ok{[](net::RequestContext&) -> boost::asio::awaitable<net::Reply> {
    co_return net::empty_reply(http::status::ok);
  }};
  routes.add(http::verb::get, "/x", ok);
  routes.add(http::verb::post, "/x", ok);
  EXPECT_THROW(routes.add(http::verb::get, "/x", ok), std::logic_error);
  // /y is still free, so the throw can come only from the empty handler.
  EXPECT_THROW(routes.add(http::verb::get, "/y", RouteHandler{}), std::logic_error);
  // Two rows remain, so a refused add leaves nothing behind in the table.
  EXPECT_EQ(routes.rows().size(), 2u);
}

// Follows a browser's way in: refused without credentials, redirected with a cookie for the token
// in the URL, then served the page by that cookie alone. The CSRF value must agree in three
// places: the page's meta tag, /api/csrf and the daemon itself.
TEST(ShellRoutes, EntryPageTokenAndCsrf) {
  LiveDaemon d;
  EXPECT_EQ(d.request(http::verb::get, "/").status, 401);
  auto entry = d.request(http::verb::get, "/?token=" + d.token());
  EXPECT_EQ(entry.status, 303);
  // The whole header is compared, attributes included, so a dropped HttpOnly or a changed SameSite
  // fails here.
  EXPECT_EQ(entry.header("set-cookie"), d.cookie() + "; Path=/; SameSite=Lax; HttpOnly");
  EXPECT_EQ(d.request(http::verb::get, "/", {{"cookie", "nilvo_local=" + d.token()}}).status, 401)
      << "the cookie is not the token";
  const testing::Headers cookie{{"cookie", d.cookie()}};
  auto page = d.request(http::verb::get, "/", cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  const auto page_csrf = testkit::regex_group(page.body, "<meta name=\"nilvo-csrf\" content=\"([0-9a-f]{64})\">");
  ASSERT_TRUE(page_csrf);
  EXPECT_EQ(*page_csrf, d.csrf());
  EXPECT_EQ(d.request(http::verb::get, "/index.html", cookie).body, page.body);
  // Rebuilds the served page from the embedded one by filling the first empty content attribute.
  // The 11 is the length of content="">, closing bracket included. If the embedded page lost that
  // placeholder, find would give npos and replace would throw, which fails the test.
  const std::string expected_page = [&] {
    std::string p(embedded_index_html());
    p.replace(p.find("content=\"\">"), 11, "content=\"" + d.csrf() + "\">");
    return p;
  }();
  EXPECT_EQ(page.body, expected_page);
  auto csrf = d.request(http::verb::get, "/api/csrf", cookie);
  EXPECT_EQ(csrf.body, "{\"csrf\":\"" + d.csrf() + "\"}");
  EXPECT_EQ(csrf.header("content-type"), "application/json");
  // HEAD must report the length of the body that GET sends while sending none itself.
  auto head = d.request(http::verb::head, "/", cookie);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(page.body.size()));

  // The policy lets the page's one inline script run by its hash, and no other.
  EXPECT_NE(page.header("content-security-policy").find(prepaint_script_hash()), std::string::npos);
}

TEST(ShellRoutes, AssetsAndCatalogs) {
  LiveDaemon d;
  auto js = d.get("/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(js.header("cache-control"), "no-store");
  EXPECT_EQ(js.body, embedded_app_js());
  EXPECT_EQ(d.get("/style.css").header("content-type"), "text/css; charset=utf-8");
  auto icon = d.get("/nilvo-icon.png");
  EXPECT_EQ(icon.header("content-type"), "image/png");
  // 86400 seconds is one day. The icon may be cached, unlike the script and the page, which are
  // no-store.
  EXPECT_EQ(icon.header("cache-control"), "public, max-age=86400");
  ASSERT_GE(icon.body.size(), 24u);
  EXPECT_EQ(icon.body.substr(1, 3), "PNG");
  // PNG stores width and height as big-endian 32-bit numbers at bytes 16 to 19 and 20 to 23, so
  // bytes 19 and 23 are their low bytes. The cast is needed because 128 in a signed char would
  // read as -128.
  EXPECT_EQ(static_cast<unsigned char>(icon.body[19]), 128u);  // width
  EXPECT_EQ(static_cast<unsigned char>(icon.body[23]), 128u);  // height
  EXPECT_EQ(icon.body[25], 6);                                  // RGBA

  auto index = d.get("/locales/index.json");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "application/json");
  EXPECT_TRUE(index.body.starts_with(R"([{"code":"en","endonym":"English"},{"code":"de","endonym":"Deutsch"},)"))
      << index.body;
  EXPECT_NE(index.body.find("\"Українська\""), std::string::npos);
  auto list = nlohmann::json::parse(index.body);
  ASSERT_EQ(list.size(), 9u);
  std::vector<std::string> codes;
  for (const auto& row : list) codes.push_back(row["code"]);
  // The order is part of the check, since the list is compared as a vector: English comes first
  // and Russian last.
  EXPECT_EQ(codes, (std::vector<std::string>{"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"}));
  EXPECT_EQ(d.get("/locales/index").body, index.body);

  auto en = d.get("/locales/en.json");
  EXPECT_EQ(en.status, 200);
  EXPECT_EQ(en.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(en.body, locales::locale_table()[0].catalog);
  EXPECT_EQ(d.get("/locales/en").body, en.body);
  // %2E is an escaped dot, so the path segment is decoded before the .json ending is looked for.
  EXPECT_EQ(d.get("/locales/en%2Ejson").body, en.body);
  // Every catalog served holds the English one's keys, no more and no fewer.
  const auto en_keys = nlohmann::json::parse(en.body);
  // Guards the loop below against passing on a nearly empty English catalog, for which equal key
  // sets would prove little.
  EXPECT_GT(en_keys.size(), 1000u);
  for (const auto& code : codes) {
    const auto other = nlohmann::json::parse(d.get("/locales/" + code + ".json").body);
    // Equal sizes together with the presence of each English key leave no room for an extra key in
    // the other catalog.
    EXPECT_EQ(other.size(), en_keys.size()) << code;
    for (const auto& [key, text] : en_keys.items()) EXPECT_TRUE(other.contains(key)) << code << ": " << key;
  }
  // Codes are case-sensitive and matched whole, an empty name is no code, and a doubled .json
  // ending is not accepted.
  for (const char* missing : {"/locales/EN", "/locales/xx", "/locales/.json", "/locales/en.json.json",
                              "/locales/english"}) {
    auto r = d.get(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("content-type"), "");
  }
  // The byte FF cannot occur in UTF-8, so decoding fails before a catalog is looked up: the answer
  // is 400 with a text naming the path parameter, not the bare 404 of an unknown code.
  auto bad = d.get("/locales/%FF");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid URL: Invalid UTF-8 in `code`");
}

TEST(ShellRoutes, RouterAnswersBehindTheGuards) {
  LiveDaemon d;
  // Near misses of real routes: a bare prefix, a trailing slash and another letter case. Matching
  // is exact, so none of them falls through to a neighbouring row.
  for (const char* path : {"/api/tag", "/api/tag/", "/api/settings/", "/API/settings", "/no/such"}) {
    EXPECT_EQ(d.get(path).status, 404) << path;
    // The same paths without the token give 401, because the guards answer before the router. A
    // caller without access cannot tell a known path from an unknown one by the status.
    EXPECT_EQ(d.request(http::verb::get, path).status, 401) << path;
  }
  auto wrong = d.request(http::verb::post, "/api/defaults", {{"x-nilvo-token", d.token()}});
  EXPECT_EQ(wrong.status, 405);
  // The table has only a GET row for this path; HEAD in the answer follows from it.
  EXPECT_EQ(wrong.header("allow"), "GET, HEAD");
  auto options = d.request(http::verb::options, "/", {{"x-nilvo-token", d.token()}});
  EXPECT_EQ(options.status, 405);
  // The router's own refusals carry the protective headers too, not just the replies of handlers.
  EXPECT_EQ(options.header("x-frame-options"), "DENY");
  // This request has a foreign origin, no token and an unknown path, and gets 403, so the origin
  // check comes before both the token check and the route lookup.
  EXPECT_EQ(d.request(http::verb::get, "/no/such", {{"origin", "http://evil.example"}}).status, 403);
  auto defaults = d.get("/api/defaults");
  EXPECT_EQ(defaults.status, 200);
  EXPECT_EQ(defaults.header("cache-control"), "no-store");
  // Compared byte for byte, so the order of the keys and the version text count as well: a new
  // version number has to be entered here.
  EXPECT_EQ(defaults.body, R"({"signalUrl":"ws://127.0.0.1:1/ws","downloadDir":"/tmp/downloads","version":"0.27.2"})");
}

}  // namespace
}  // namespace nilvo::webd
