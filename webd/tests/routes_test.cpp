// The route table and what this module serves on it: pages, assets, catalogs, the CSRF token,
// the router's own answers, all behind the guards.
#include "webd/routes.hpp"

#include "support/live_daemon.hpp"
#include "tests/testkit/regex.hpp"
#include "webd/assets.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>

namespace nilvo::webd {
namespace {

namespace http = net::http;
using testing::LiveDaemon;

TEST(RouteTable, ShapeOfTheWholeSurface) {
  std::set<std::string_view> patterns;
  std::set<std::pair<std::string_view, http::verb>> pairs;
  std::set<std::string_view> tag_paths;
  for (const auto& row : kRouteTable) {
    patterns.insert(row.path);
    EXPECT_TRUE(pairs.insert({row.path, row.method}).second) << row.path << " twice";
    EXPECT_TRUE(row.method == http::verb::get || row.method == http::verb::post || row.method == http::verb::delete_);
    if (row.path.starts_with("/api/tag/")) tag_paths.insert(row.path);
    EXPECT_FALSE(row.path.ends_with("/") && row.path != "/") << row.path;
  }
  EXPECT_EQ(kRouteTable.size(), 112u);
  EXPECT_EQ(patterns.size(), 105u);
  EXPECT_EQ(tag_paths.size(), 21u);
  EXPECT_EQ(patterns.size() - tag_paths.size(), 84u);

  // This module's handlers each serve rows of the table.
  RouteHandlers handlers;
  add_shell_handlers(handlers, std::make_shared<const WebdState>(make_webd_state()));
  std::set<std::string> names;
  for (const auto& [key, handler] : handlers) {
    const bool in_table = std::any_of(kRouteTable.begin(), kRouteTable.end(), [&](const RouteRow& r) {
      return r.handler == key.first && r.method == key.second;
    });
    EXPECT_TRUE(in_table) << key.first;
    names.insert(std::string(key.first));
  }
  for (const char* expected : {"index_page", "app_js_asset", "style_css_asset", "icon_asset", "locale_catalog",
                               "csrf_token_handler", "events_handler", "settings_handler", "defaults_handler",
                               "auth_whoami_handler", "login_handler", "auth_setup_2fa_handler",
                               "auth_logout_handler", "profile_reset_handler"}) {
    EXPECT_TRUE(names.count(expected)) << expected;
  }
}

TEST(ShellRoutes, EntryPageTokenAndCsrf) {
  LiveDaemon d;
  EXPECT_EQ(d.request(http::verb::get, "/").status, 401);
  auto entry = d.request(http::verb::get, "/?token=" + d.token());
  EXPECT_EQ(entry.status, 303);
  EXPECT_EQ(entry.header("set-cookie"), "nilvo_local=" + d.token() + "; Path=/; SameSite=Strict; HttpOnly");
  const testing::Headers cookie{{"cookie", "nilvo_local=" + d.token()}};
  auto page = d.request(http::verb::get, "/", cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  const auto page_csrf = testkit::regex_group(page.body, "<meta name=\"nilvo-csrf\" content=\"([0-9a-f]{64})\">");
  ASSERT_TRUE(page_csrf);
  EXPECT_EQ(*page_csrf, d.csrf());
  EXPECT_EQ(d.request(http::verb::get, "/index.html", cookie).body, page.body);
  const std::string expected_page = [&] {
    std::string p(embedded_index_html());
    p.replace(p.find("content=\"\">"), 11, "content=\"" + d.csrf() + "\">");
    return p;
  }();
  EXPECT_EQ(page.body, expected_page);
  auto csrf = d.request(http::verb::get, "/api/csrf", cookie);
  EXPECT_EQ(csrf.body, "{\"csrf\":\"" + d.csrf() + "\"}");
  EXPECT_EQ(csrf.header("content-type"), "application/json");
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
  EXPECT_EQ(icon.header("cache-control"), "public, max-age=86400");
  ASSERT_GE(icon.body.size(), 24u);
  EXPECT_EQ(icon.body.substr(1, 3), "PNG");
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
  EXPECT_EQ(codes, (std::vector<std::string>{"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"}));
  EXPECT_EQ(d.get("/locales/index").body, index.body);

  auto en = d.get("/locales/en.json");
  EXPECT_EQ(en.status, 200);
  EXPECT_EQ(en.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(en.body, locale_table()[0].catalog);
  EXPECT_EQ(d.get("/locales/en").body, en.body);
  EXPECT_EQ(d.get("/locales/en%2Ejson").body, en.body);
  // Every catalog served holds the English one's keys, no more and no fewer.
  const auto en_keys = nlohmann::json::parse(en.body);
  EXPECT_GT(en_keys.size(), 1000u);
  for (const auto& code : codes) {
    const auto other = nlohmann::json::parse(d.get("/locales/" + code + ".json").body);
    EXPECT_EQ(other.size(), en_keys.size()) << code;
    for (const auto& [key, text] : en_keys.items()) EXPECT_TRUE(other.contains(key)) << code << ": " << key;
  }
  for (const char* missing : {"/locales/EN", "/locales/xx", "/locales/.json", "/locales/en.json.json",
                              "/locales/english"}) {
    auto r = d.get(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("content-type"), "");
  }
  auto bad = d.get("/locales/%FF");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid URL: Invalid UTF-8 in `code`");
}

TEST(ShellRoutes, RouterAnswersBehindTheGuards) {
  LiveDaemon d;
  for (const char* path : {"/api/tag", "/api/tag/", "/api/settings/", "/API/settings", "/no/such"}) {
    EXPECT_EQ(d.get(path).status, 404) << path;
    EXPECT_EQ(d.request(http::verb::get, path).status, 401) << path;
  }
  auto wrong = d.request(http::verb::post, "/api/defaults", {{"x-nilvo-token", d.token()}});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("allow"), "GET, HEAD");
  auto options = d.request(http::verb::options, "/", {{"x-nilvo-token", d.token()}});
  EXPECT_EQ(options.status, 405);
  EXPECT_EQ(options.header("x-frame-options"), "DENY");
  EXPECT_EQ(d.request(http::verb::get, "/no/such", {{"origin", "http://evil.example"}}).status, 403);
  auto defaults = d.get("/api/defaults");
  EXPECT_EQ(defaults.status, 200);
  EXPECT_EQ(defaults.header("cache-control"), "no-store");
  EXPECT_EQ(defaults.body, R"({"signalUrl":"ws://127.0.0.1:1/ws","downloadDir":"/tmp/downloads","version":"0.27.2"})");
}

}  // namespace
}  // namespace nilvo::webd
