// The /api/tag routes without a hub: the signed-out answers, the tag rules checked before any
// request, the order of the readers' refusals and the CSRF check on every POST and DELETE,
// the pins listing and forgetting over a pins file of the test's own.
#include "core/atomic_file.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "tag/pins.hpp"
#include "webd/tags/tag_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
namespace http = net::http;
using testing::Headers;
using testing::LiveDaemon;
using Json = nlohmann::json;

// Each test starts a LiveDaemon of its own inside the test body, after SetUp has pointed the
// config root and the pins file into a fresh directory and cleared the active account. Requests go
// to the daemon over HTTP, and the tests check status and body. Where the effect lies on disk,
// they read the pins file back themselves. With no account, a request that passes the tag rules
// stops at the sign-in or identity key check, and that shows which checks ran before it.
class TagRoutes : public ::testing::Test {
 protected:
  // Must run before a LiveDaemon exists, so the daemon finds these paths from its first request
  // on. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    auto made = core::make_private_temp_dir(fs::temp_directory_path(), "webd-tag-");
    ASSERT_TRUE(made);
    tmp_ = *made;
    ::setenv("NILVO_CONFIG_ROOT", (tmp_ / "root").c_str(), 1);
    ::setenv("NILVO_TAG_PINS_PATH", (tmp_ / "pins.json").c_str(), 1);
    ::unsetenv("NILVO_TAG_URL");
    // The active account is set through a free function, not held by the fixture, so it is reset
    // here. The 401 and "identity key" answers below depend on there being none.
    core::set_active_account(std::nullopt);
  }
  void TearDown() override {
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("NILVO_TAG_PINS_PATH");
    fs::remove_all(tmp_);
  }
  // Sends the daemon's token in either case, so with with_csrf false the missing CSRF header is
  // the one thing that can cause the refusal.
  testing::Reply del(const LiveDaemon& d, const std::string& target, bool with_csrf = true) {
    Headers h{{"x-nilvo-token", d.token()}};
    if (with_csrf) h.emplace_back("x-nilvo-csrf", d.csrf());
    return d.request(http::verb::delete_, target, h);
  }
  void write_pins(const tag::PinFile& file) { ASSERT_TRUE(tag::save_pins(file)); }

  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  // Declared after keychain_ because it is built from it: members are constructed in declaration
  // order and destroyed in reverse, so the backend override ends before the fixture lets go of the
  // keychain.
  platform::ScopedKeychainBackend scoped_{keychain_};
  fs::path tmp_;
};

TEST_F(TagRoutes, SignedOutAnswers) {
  LiveDaemon d;
  auto me = d.get("/api/tag/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.header("cache-control"), "no-store");
  // The whole body is compared, member order included, so an added, renamed or dropped member
  // fails here. Note localEnabled true with nothing stored yet; the end of this test turns it off.
  EXPECT_EQ(me.body,
            R"({"chatCapable":null,"claimed":false,"enabled":false,"hasKey":false,"identityReady":false,)"
            R"("inboxUp":false,"loaded":false,"localEnabled":true,"ok":true,"serverCaps":null,"signedIn":false,)"
            R"("supported":true,"tag":null})");

  // 400 and not 401: the tag rules answer before the account is looked at.
  auto bad = d.get("/api/tag/check?tag=1abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"must start with a letter","ok":false})");
  // A missing parameter ends in the same JSON refusal as a broken tag rule, while a repeated one,
  // below, is turned away by the query reader with plain text.
  auto empty = d.get("/api/tag/check");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Json::parse(empty.body).at("error"), "empty");
  auto twice = d.get("/api/tag/check?tag=abc&tag=abd");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string")) << twice.body;

  // The pins are local, so listing them needs no account. No pins file has been written in the
  // fresh directory yet, and that counts as an empty list.
  auto pins = d.get("/api/tag/pins");
  EXPECT_EQ(pins.status, 200);
  EXPECT_EQ(pins.body, R"({"ok":true,"pins":[]})");
  auto short_tag = del(d, "/api/tag/pins/ab");
  EXPECT_EQ(short_tag.status, 400);
  EXPECT_EQ(Json::parse(short_tag.body).at("error"), "too short");

  // Every call that needs the tag service answers "not signed in" without an account.
  const std::string signed_out = R"({"error":"not signed in","ok":false,"signedOut":true})";
  // The tags here are well formed, so the account check is what answers. "@Alice" gets 401 where
  // "1abc" got 400 on the same route, which shows that a leading @ and capitals are accepted.
  for (const std::string target : {"/api/tag/contacts", "/api/tag/suggest?base=al", "/api/tag/check?tag=@Alice",
                                   "/api/tag/resolve/alice", "/api/tag/offers"}) {
    auto r = d.get(target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, signed_out) << target;
  }
  auto request = d.post("/api/tag/contacts/request", R"({"tag":"@Peer7"})");
  EXPECT_EQ(request.status, 401);
  EXPECT_EQ(request.body, signed_out);
  auto removal = del(d, "/api/tag/contacts/request");
  EXPECT_EQ(removal.status, 401) << "the fixed word reaches the contact handler";
  // A 401 alone would suggest that nothing happened. The first reply of this test had localEnabled
  // true, so the false read back below can come from this request alone.
  auto enable = d.post("/api/tag/settings", R"({"enabled":false})");
  EXPECT_EQ(enable.status, 401);
  // The local half is stored all the same, and the setting shows at once.
  EXPECT_EQ(Json::parse(d.get("/api/tag/me").body).at("localEnabled"), false);
}

// Rows differ in one thing at a time to show the order. A claim with body "{" and no CSRF token
// gets 400, so the reader ran before the CSRF check. A contact request for "ab" without the token
// gets 403, so the CSRF check ran before the tag rules; with the token, accepting "ab" gets "too
// short".
TEST_F(TagRoutes, ReaderRefusalsComeFirstThenTheCsrfCheckThenTheTagRules) {
  LiveDaemon d;
  const std::string refused = "missing or invalid CSRF token";
  struct Case {
    http::verb method;
    std::string target;
    std::string body;  // sent as JSON when not empty
    bool csrf;
    int status;
    // A prefix is enough because some replies go on with details, such as the cause after
    // "identity key: ".
    std::string starts;  // the reply's beginning
  };
  const auto post = http::verb::post;
  // Hides the fixture's del() within this test; the requests below go through d.request instead.
  const auto del = http::verb::delete_;
  // Every row is a refusal, so no row changes what a later one sees and one daemon can serve them
  // all. The offer rows also fix an order of their own: "1bob" with a path that was not picked
  // fails on the tag, and a good tag without paths fails on the missing files before any path is
  // judged.
  const std::vector<Case> cases{
      {post, "/api/tag/claim", R"({"tag":"alice"})", false, 403, refused},
      {post, "/api/tag/claim", "{", false, 400, "Failed to parse the request body as JSON"},
      {post, "/api/tag/claim", R"({"tag":1})", false, 422, "Failed to deserialize the JSON body"},
      {post, "/api/tag/claim", R"({"tag":"a","tag":"b"})", true, 422, "Failed to deserialize the JSON body"},
      {post, "/api/tag/claim", R"({"tag":"ab"})", true, 400, R"({"error":"too short","ok":false})"},
      {post, "/api/tag/claim", R"({"tag":"a-b"})", true, 400, R"({"error":"invalid character","ok":false})"},
      // The identity key comes before the tag service: without an account there is none.
      {post, "/api/tag/claim", R"({"tag":"alice"})", true, 400, R"({"error":"identity key: )"},
      {post, "/api/tag/key", "", true, 400, R"({"error":"identity key: )"},
      {post, "/api/tag/settings", R"({"enabled":"yes"})", false, 422, "Failed to deserialize the JSON body"},
      {post, "/api/tag/settings", R"({"enabled":true})", false, 403, refused},
      {post, "/api/tag/key", "", false, 403, refused},
      {del, "/api/tag/pins/alice", "", false, 403, refused},
      {post, "/api/tag/contacts/request", R"({})", false, 422, "Failed to deserialize the JSON body"},
      {post, "/api/tag/contacts/request", R"({"tag":"ab"})", false, 403, refused},
      {post, "/api/tag/contacts/accept", R"({"tag":"ab"})", true, 400, R"({"error":"too short","ok":false})"},
      {post, "/api/tag/contacts/decline", R"({"tag":"alice"})", false, 403, refused},
      {del, "/api/tag/contacts/alice", "", false, 403, refused},
      {del, "/api/tag/contacts/request", "", false, 403, refused},
      {del, "/api/tag/contacts/%40x", "", true, 400, R"({"error":"too short","ok":false})"},
      {post, "/api/tag/offers", R"({"to":"bob"})", false, 403, refused},
      {post, "/api/tag/offers", R"({"to":"1bob","paths":["/x"]})", true, 400,
       R"({"error":"must start with a letter","ok":false})"},
      {post, "/api/tag/offers", R"({"to":"@Bob"})", true, 400, R"({"error":"no files to offer","ok":false})"},
      {post, "/api/tag/offers", R"({"to":"bob","paths":["/etc/passwd"]})", true, 403,
       R"({"error":"refusing to offer a path not chosen via the file picker: /etc/passwd","ok":false})"},
      {post, "/api/tag/offers", R"({"paths":[]})", false, 422, "Failed to deserialize the JSON body"},
      {post, "/api/tag/offers/x/accept", R"({})", false, 403, refused},
      {post, "/api/tag/offers/x/accept", R"({"alsoTrust":"yes"})", false, 422, "Failed to deserialize the JSON body"},
      {post, "/api/tag/offers/x/decline", "", false, 403, refused},
      {post, "/api/tag/offers/x/cancel", "", false, 403, refused},
  };
  for (const auto& c : cases) {
    Headers h{{"x-nilvo-token", d.token()}};
    // An empty body goes out without a content type. The rows with a body need it, or they would
    // end in the 415 checked after the loop.
    if (!c.body.empty()) h.emplace_back("content-type", "application/json");
    if (c.csrf) h.emplace_back("x-nilvo-csrf", d.csrf());
    auto r = d.request(c.method, c.target, h, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << c.target << " " << c.body << ": " << r.body;
  }
  // Neither a content type nor a CSRF token is sent, and "x" is too short as well; 415 shows that
  // the content type is checked before both.
  auto not_json = d.request(http::verb::post, "/api/tag/claim", {{"x-nilvo-token", d.token()}}, R"({"tag":"x"})");
  EXPECT_EQ(not_json.status, 415);
  // The right token with one character added must fail, so a comparison that stops at the expected
  // length would not pass. This route is used because it takes no body that could be refused
  // first.
  auto longer = d.request(http::verb::post, "/api/tag/key",
                          {{"x-nilvo-token", d.token()}, {"x-nilvo-csrf", d.csrf() + "0"}});
  EXPECT_EQ(longer.status, 403);
}

TEST_F(TagRoutes, PinsListMostRecentlyVerifiedFirstAndForgettingRemovesOne) {
  // The pin values are key, verified, first seen and last verified, as the listing below shows.
  // Bob is stored last but listed first for his 300; alice and carol tie at 0, and alice is
  // expected ahead.
  tag::PinFile file;
  file.pins["carol"] = tag::Pin{"key-c", false, 5, 0};
  file.pins["alice"] = tag::Pin{"key-a", true, 10, 0};
  file.pins["bob"] = tag::Pin{"key-b", true, 20, 300};
  write_pins(file);
  LiveDaemon d;
  auto listed = d.get("/api/tag/pins");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            R"({"ok":true,"pins":[{"firstSeen":20,"lastVerified":300,"pubkey":"key-b","tag":"bob","verified":true},)"
            R"({"firstSeen":10,"lastVerified":0,"pubkey":"key-a","tag":"alice","verified":true},)"
            R"({"firstSeen":5,"lastVerified":0,"pubkey":"key-c","tag":"carol","verified":false}]})");
  EXPECT_EQ(del(d, "/api/tag/pins/alice", false).status, 403);
  // Read straight from the file, not through the daemon, so this checks what is stored and not
  // just what is reported.
  ASSERT_EQ(tag::load_pins()->pins.count("alice"), 1u) << "a refused request leaves the pin";
  // The tag in the path is brought to its stored form first: "@ALICE" removes the pin kept under
  // "alice".
  auto forgot = del(d, "/api/tag/pins/@ALICE");
  EXPECT_EQ(forgot.status, 200);
  EXPECT_EQ(forgot.body, R"({"ok":true})");
  EXPECT_EQ(tag::load_pins()->pins.count("alice"), 0u);
  EXPECT_EQ(del(d, "/api/tag/pins/nobody").status, 200) << "no pin is no error";
  // An unreadable pins file lists no pins.
  core::write_file_atomic(tmp_ / "pins.json", "not json");
  // Bob and carol were still pinned before the overwrite, so the empty list also shows that the
  // running daemon reads the file again for each listing. The reply stays a 200 body, not an
  // error.
  EXPECT_EQ(d.get("/api/tag/pins").body, R"({"ok":true,"pins":[]})");
}

}  // namespace
}  // namespace nilvo::webd
