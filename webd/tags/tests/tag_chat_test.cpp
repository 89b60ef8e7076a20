// The chat message routes against a scripted tag service: what reaches the service (the peer
// normalised, `before` and `limit` passed as given, the body as sent, an id as one path
// segment), the page's form of the messages, and the refusals: the query's and the body's
// before the CSRF header, the tag rules and blank messages before any request, the service's
// failures by kind.
#include "webd/tags/tag_chat.hpp"

#include "auth/token_store.hpp"
#include "core/atomic_file.hpp"
#include "net/http_reply.hpp"
#include "net/http_server.hpp"
#include "net/router.hpp"
#include "webd/tests/support/live_daemon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace nilvo::webd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = net::http;
using testing::LiveDaemon;

// The tag service's message endpoints: each answers its scripted status and body and records
// "<METHOD> <target> <body>".
class FakeTagService {
 public:
  FakeTagService() : rt_(runtime::Runtime::Options{.worker_threads = 2}) {
    asio::ip::tcp::acceptor listener(rt_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = listener.local_endpoint().port();
    auto router = std::make_shared<net::Router>();
    for (auto [method, path] : {std::pair{http::verb::get, "/tag/messages"}, std::pair{http::verb::post, "/tag/messages"},
                                std::pair{http::verb::post, "/tag/messages/{id}/delete"}}) {
      const std::string key = std::string(http::to_string(method)) + " " + path;
      router->route(method, path, [this, key](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
        std::lock_guard lock(mu_);
        seen_.push_back(std::string(http::to_string(ctx.request.method())) + " " + std::string(ctx.request.target()) + " " +
                        ctx.request.body());
        auto [status, body] = replies_.count(key) ? replies_[key] : std::pair{200, std::string("{}")};
        auto reply = net::text_reply(static_cast<http::status>(status), body);
        reply.set(http::field::content_type, "application/json");
        co_return reply;
      });
    }
    server_.emplace(rt_.spawn(net::serve_http(std::move(listener), router, net::HttpServerOptions{})));
    rt_.start();
  }
  ~FakeTagService() { server_->abort(); }

  std::string signal_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  void reply(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mu_);
    replies_[key] = {status, std::move(body)};
  }
  // What came since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  runtime::Runtime rt_;
  unsigned short port_ = 0;
  std::optional<runtime::Task<void>> server_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<std::string> seen_;
};

class TagChat : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::make_private_temp_dir(fs::temp_directory_path(), "webd-tag-chat-");
    ASSERT_TRUE(made);
    tmp_ = *made;
    ::setenv("NILVO_CONFIG_ROOT", (tmp_ / "root").c_str(), 1);
    ::setenv("NILVO_KEYCHAIN_DIR", (tmp_ / "keys").c_str(), 1);
    ::unsetenv("NILVO_TAG_URL");
    auth::cache_access_token("test-token", 3600);
    daemon_.emplace([this](WebdState& s) { s.signal_url = service_.signal_url(); });
  }
  void TearDown() override {
    daemon_.reset();
    auth::clear_access_token_cache();
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("NILVO_KEYCHAIN_DIR");
    fs::remove_all(tmp_);
  }
  LiveDaemon& d() { return *daemon_; }

  fs::path tmp_;
  FakeTagService service_;
  std::optional<LiveDaemon> daemon_;
};

TEST_F(TagChat, ListRelaysOnePageInThePagesForm) {
  service_.reply("GET /tag/messages", 200,
                 R"({"messages":[{"id":"m2","seq":9,"dir":"out","body":" hi ","ts":17,"extra":1},)"
                 R"({"id":"m1","dir":"OUT","body":"yo"},{"id":"m0","dir":"in","body":"x","seq":-1}],"more":true})");
  auto page = d().get("/api/tag/messages?peer=%40Alice_X");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, R"({"messages":[{"body":" hi ","id":"m2","out":true,"seq":9,"ts":17},)"
                       R"({"body":"yo","id":"m1","out":false,"seq":0,"ts":0},)"
                       R"({"body":"x","id":"m0","out":false,"seq":-1,"ts":0}],"ok":true,"peer":"alice_x"})");
  EXPECT_EQ(service_.take(), (std::vector<std::string>{"GET /tag/messages?peer=alice_x "}));

  // before and limit pass as given, in that order, without a "+" (an encoded one; "+" is a space).
  struct Case {
    std::string query, sent;
  } cases[] = {
      {"peer=bob_x&limit=0", "peer=bob_x&limit=0"},
      {"limit=-5&peer=bob_x&before=12", "peer=bob_x&before=12&limit=-5"},
      {"peer=bob_x&limit=100000&other=1", "peer=bob_x&limit=100000"},
      {"peer=bob_x&limit=%2B7", "peer=bob_x&limit=7"},
      {"peer=bob_x&before=-9223372036854775808", "peer=bob_x&before=-9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d().get("/api/tag/messages?" + c.query).status, 200) << c.query;
    EXPECT_EQ(service_.take(), (std::vector<std::string>{"GET /tag/messages?" + c.sent + " "})) << c.query;
  }
  service_.reply("GET /tag/messages", 200, "{}");
  EXPECT_EQ(d().get("/api/tag/messages?peer=bob_x").body, R"({"messages":[],"ok":true,"peer":"bob_x"})");
  service_.reply("GET /tag/messages", 200, R"({"messages":[{"id":"m1","seq":1}]})");
  auto unreadable = d().get("/api/tag/messages?peer=bob_x");
  EXPECT_EQ(unreadable.status, 502);
  EXPECT_TRUE(unreadable.body.starts_with(R"({"error":"bad response: )")) << unreadable.body;
  (void)service_.take();
}

TEST_F(TagChat, ListRefusalsReachNoService) {
  struct Case {
    std::string query;
    int status;
    std::string body;  // prefix
  } cases[] = {
      {"", 400, "Failed to deserialize query string: missing field `peer`"},
      {"peer=bob_x&peer=bob_y", 400, "Failed to deserialize query string: "},
      {"peer=bob_x&limit=abc", 400, "Failed to deserialize query string: limit: invalid digit"},
      {"peer=bob_x&limit=1.5", 400, "Failed to deserialize query string: limit: invalid digit"},
      {"peer=bob_x&before=", 400, "Failed to deserialize query string: before: cannot parse integer from empty string"},
      {"peer=bob_x&before=9223372036854775808", 400, "Failed to deserialize query string: before: number too large"},
      {"peer=", 400, R"({"error":"empty","ok":false})"},
      {"peer=a-b", 400, R"({"error":"invalid character","ok":false})"},
      {"peer=%401abc", 400, R"({"error":"must start with a letter","ok":false})"},
  };
  for (const auto& c : cases) {
    auto r = d().get("/api/tag/messages?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_TRUE(r.body.starts_with(c.body)) << c.query << ": " << r.body;
  }
  EXPECT_TRUE(service_.take().empty());
}

TEST_F(TagChat, SendChecksThenRelaysTheBodyAsSent) {
  // The body's refusals first, even without the header; then the header; then the rules.
  EXPECT_EQ(d().post("/api/tag/messages", R"({"to":)", false).status, 400);
  EXPECT_EQ(d().post("/api/tag/messages", R"({"to":"bob_x"})", false).status, 422);
  EXPECT_EQ(d().post("/api/tag/messages", R"({"to":"bob_x","body":5})").status, 422);
  auto no_csrf = d().post("/api/tag/messages", R"({"to":"bob_x","body":"hi"})", false);
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(no_csrf.body, "missing or invalid CSRF token");
  struct Case {
    std::string req, error;
  } refusals[] = {
      {R"({"to":"","body":""})", "empty"},
      {R"({"to":"b","body":"hi"})", "too short"},
      {R"({"to":"bob_x","body":"   "})", "empty message"},
      {R"({"to":"bob_x","body":"\u3000\n\t"})", "empty message"},
  };
  for (const auto& c : refusals) {
    auto r = d().post("/api/tag/messages", c.req);
    EXPECT_EQ(r.status, 400) << c.req;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"(","ok":false})") << c.req;
  }
  EXPECT_TRUE(service_.take().empty());

  service_.reply("POST /tag/messages", 200, R"({"id":"n1"})");
  auto sent = d().post("/api/tag/messages", R"({"to":"@Bob_X","body":"  hi\u00e9  ","x":1})");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"id":"n1","ok":true,"ts":0})");
  EXPECT_EQ(service_.take(), (std::vector<std::string>{"POST /tag/messages {\"body\":\"  hi\xC3\xA9  \",\"to\":\"bob_x\"}"}));

  // The service's refusals: its text for a bad request, the fixed reply for a rate limit.
  service_.reply("POST /tag/messages", 400, R"({"error":"message too long"})");
  auto too_long = d().post("/api/tag/messages", R"({"to":"bob_x","body":"x"})");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, R"({"error":"message too long","ok":false})");
  service_.reply("POST /tag/messages", 429, R"({"error":"mailbox full"})");
  auto limited = d().post("/api/tag/messages", R"({"to":"bob_x","body":"x"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "{\"error\":\"rate limited \xE2\x80\x94 try again shortly\",\"ok\":false,\"rateLimited\":true}");
  service_.reply("POST /tag/messages", 200, R"({"ts":5})");
  EXPECT_EQ(d().post("/api/tag/messages", R"({"to":"bob_x","body":"x"})").status, 502);
}

TEST_F(TagChat, DeleteSendsTheIdAsOneSegment) {
  EXPECT_EQ(d().post("/api/tag/messages/m1/delete", "{}", false).status, 403);
  EXPECT_TRUE(service_.take().empty());
  struct Case {
    std::string id, sent;
  } cases[] = {
      {"m1", "m1"},
      {"a%2Fb%3Fc", "a%2Fb%3Fc"},  // "a/b?c"
      {"%2E%2E", "%2E%2E"},        // ".."
      {"%2E", "%2E"},
      {"x%20y~z", "x%20y~z"},
  };
  for (const auto& c : cases) {
    auto r = d().post("/api/tag/messages/" + c.id + "/delete", "");
    EXPECT_EQ(r.status, 200) << c.id << ": " << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(service_.take(), (std::vector<std::string>{"POST /tag/messages/" + c.sent + "/delete "})) << c.id;
  }
  service_.reply("POST /tag/messages/{id}/delete", 404, R"({"error":"no such message"})");
  auto missing = d().post("/api/tag/messages/m9/delete", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not found","ok":false})");
}

TEST_F(TagChat, SignedOutIsAnsweredWithoutARequest) {
  auth::clear_access_token_cache();
  const std::string signed_out = R"({"error":"not signed in","ok":false,"signedOut":true})";
  auto list = d().get("/api/tag/messages?peer=bob_x");
  EXPECT_EQ(list.status, 401);
  EXPECT_EQ(list.body, signed_out);
  EXPECT_EQ(d().post("/api/tag/messages", R"({"to":"bob_x","body":"x"})").body, signed_out);
  EXPECT_EQ(d().post("/api/tag/messages/m1/delete", "{}").body, signed_out);
  EXPECT_TRUE(service_.take().empty());
}

}  // namespace
}  // namespace nilvo::webd
