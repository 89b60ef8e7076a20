// The /api/tag group's frame: every row of the group reaches a handler, the router's 405, the
// tag-service failure replies by kind, the CSRF comparison, the path-segment escaping of ids.
#include "webd/tags/tag_frame.hpp"
#include "webd/daemon/daemon.hpp"

#include "webd/daemon/router.hpp"

#include "webd/tests/support/live_daemon.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/transfers/sas_confirm.hpp"
#include "webd/tags/tag_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nilvo::webd {
namespace {

namespace http = net::http;
using testing::LiveDaemon;
using K = tag::TagError::Kind;

TEST(TagFrame, EveryRowOfTheGroupReachesAHandlerAndOtherMethodsAre405) {
  LiveDaemon d;
  std::size_t rows = 0;
  const RouteSet routes = daemon_routes(std::make_shared<const WebdState>(make_webd_state()));
  for (const auto& row : routes.rows()) {
    if (!row.path.starts_with("/api/tag/")) continue;
    ++rows;
    std::string target(row.path);
    for (auto [from, to] : {std::pair{"{tag}", "abc"}, std::pair{"{id}", "x"}}) {
      if (auto at = target.find(from); at != std::string::npos) target.replace(at, std::string_view(from).size(), to);
    }
    auto r = d.request(row.method, target, {{"x-nilvo-token", d.token()}});
    EXPECT_NE(r.status, 404) << target;
    EXPECT_NE(r.status, 405) << target;
  }
  EXPECT_EQ(rows, 27u);
  auto put = d.request(http::verb::put, "/api/tag/settings", {{"x-nilvo-token", d.token()}});
  EXPECT_EQ(put.status, 405);
  auto get_key = d.request(http::verb::get, "/api/tag/key", {{"x-nilvo-token", d.token()}});
  EXPECT_EQ(get_key.status, 405);
}

TEST(TagFrame, FailureRepliesByKind) {
  struct Case {
    tag::TagError error;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {tag::TagError::of(K::NotSignedIn), 401, R"({"error":"not signed in","ok":false,"signedOut":true})"},
      {tag::TagError::of(K::NotFound), 404, R"({"error":"not found","ok":false})"},
      {tag::TagError{K::Taken, {"alice1", "alice_2"}, ""}, 409,
       R"j({"error":"that tag is taken (try: alice1, alice_2)","ok":false,"suggestions":["alice1","alice_2"],"taken":true})j"},
      {tag::TagError{K::Taken, {}, ""}, 409, R"({"error":"that tag is taken","ok":false,"suggestions":[],"taken":true})"},
      {tag::TagError::of(K::Conflict, "already a contact"), 409, R"({"error":"already a contact","ok":false})"},
      {tag::TagError::of(K::RateLimited), 429,
       R"({"error":"rate limited — try again shortly","ok":false,"rateLimited":true})"},
      {tag::TagError::of(K::Unsupported), 503,
       R"({"error":"this server does not support nilvotag","ok":false,"unsupported":true})"},
      {tag::TagError::of(K::BadRequest, "bad tag"), 400, R"({"error":"bad tag","ok":false})"},
      {tag::TagError::of(K::Other, "network: refused"), 502, R"({"error":"network: refused","ok":false})"},
  };
  for (const auto& c : cases) {
    auto reply = tag_failure_reply(c.error);
    EXPECT_EQ(static_cast<int>(reply.result_int()), c.status) << c.body;
    EXPECT_EQ(reply.body(), c.body);
    EXPECT_EQ(reply[http::field::content_type], "application/json");
  }
  EXPECT_EQ(tag_error_reply("too short").body(), R"({"error":"too short","ok":false})");
  EXPECT_EQ(api_error_reply("no files to offer").result_int(), 400u);
}

TEST(TagFrame, CsrfHeaderMustEqualTheTokenExactly) {
  WebdState state = make_webd_state();
  state.csrf_token = "0123456789abcdef";
  auto with = [](std::optional<std::string> value) {
    net::HttpRequest req{http::verb::post, "/api/tag/claim", 11};
    if (value) req.set(kCsrfHeader, *value);
    return req;
  };
  EXPECT_TRUE(check_csrf(with("0123456789abcdef"), state));
  EXPECT_FALSE(check_csrf(with(std::nullopt), state));
  EXPECT_FALSE(check_csrf(with("0123456789abcdef0"), state)) << "one character longer";
  EXPECT_FALSE(check_csrf(with("0123456789abcdeF"), state));
  EXPECT_FALSE(check_csrf(with(std::string("0123456789abcde\x01", 16)), state)) << "a control character";
}

TEST(TagFrame, TagPeersArePerRoomAndStopWithoutInboxStillMoves) {
  auto table = std::make_shared<tag::TagPeerTable>();
  auto one = tag::TagPeerTable::set_pending_tag_peer(table, "t#one", "alice", "o1");
  {
    auto two = tag::TagPeerTable::set_pending_tag_peer(table, "t#two", "bob", "o2");
    const auto first = table->find("t#one"), second = table->find("t#two");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->peer_tag, "alice");
    EXPECT_EQ(first->detail, "o1");
    EXPECT_EQ(second->room_token, "t#two");
    EXPECT_EQ(second->peer_tag, "bob");
    EXPECT_EQ(second->detail, "o2");
    EXPECT_FALSE(second->pin_confirmed);
  }
  EXPECT_FALSE(table->find("t#two"));
  EXPECT_TRUE(table->find("t#one"));

  TagStatus status;
  status.fields.inbox_up = true;
  stop_tag_inbox(status);
  EXPECT_EQ(status.inbox_generation.load(), 1u);
  EXPECT_FALSE(status.fields.inbox_up);
  EXPECT_FALSE(status.inbox);
}

TEST(TagFrame, TagRulesAndParameterReaders) {
  EXPECT_EQ(checked_tag("@Alice_1").value(), "alice_1");
  for (auto [text, rule] : {std::pair{"", "empty"}, std::pair{"@", "empty"}, std::pair{"a-", "invalid character"},
                            std::pair{"ab", "too short"}, std::pair{"1abc", "must start with a letter"}}) {
    auto refused = checked_tag(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().body(), nlohmann::json({{"error", rule}, {"ok", false}}).dump()) << text;
  }
  net::HttpRequest req{http::verb::get, "/api/tag/check?tag=a&tag=b", 11};
  net::RequestContext ctx{req, {}, false, {}, "/api/tag/check", "tag=a&tag=b", nullptr};
  auto twice = tag_query(ctx);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().body(), "Failed to deserialize query string: duplicate field `tag`");
  ctx.params["id"] = "\xff";
  auto bad = tag_path_param(ctx, "id");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().body().starts_with("Invalid URL: "));
}

}  // namespace
}  // namespace nilvo::webd
