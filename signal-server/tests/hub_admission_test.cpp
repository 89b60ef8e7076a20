// `/ws` sign-in and `/geo` against a real hub, with a fake token verifier and a GeoIP database
// written for the test.
#include "runtime/events.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"
#include "tests/testkit/geo_db.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace nilvo::signal_server {
namespace {

using namespace std::chrono_literals;
using testing::TestHub;
using testing::WsClient;
namespace http = net::http;

class FakeVerifier final : public BearerVerifier {
 public:
  bool require_auth() const override { return true; }
  boost::asio::awaitable<std::expected<TokenClaims, std::string>> verify(std::string token) override {
    if (token == "free-user") co_return TokenClaims{"sub-1", std::string("alice"), std::nullopt};
    if (token == "basic-user") co_return TokenClaims{"sub-2", std::nullopt, std::string("Basic")};
    if (token == "no-sub") co_return TokenClaims{"", std::nullopt, std::nullopt};
    co_return std::unexpected(std::string("expired"));
  }
};

HubServices signed_in() {
  HubServices s;
  s.verifier = std::make_shared<FakeVerifier>();
  return s;
}

net::HttpResponse get(std::uint16_t port, const std::string& target, const std::string& auth = "") {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  net::HttpRequest req{http::verb::get, target, 11};
  req.set(http::field::host, "h");
  if (!auth.empty()) req.set(http::field::authorization, auth);
  http::write(sock, req);
  boost::beast::flat_buffer b;
  net::HttpResponse res;
  http::read(sock, b, res);
  return res;
}

TEST(WsAdmission, SignInRequiredRefusesAndAdmits) {
  TestHub hub(TestHub::test_config(), signed_in());
  WsClient none(hub.port());
  EXPECT_EQ(none.refused_status(), 401);
  WsClient upper(hub.port(), "127.0.0.1", {{"Authorization", "BEARER free-user"}});
  EXPECT_EQ(upper.refused_status(), 401);
  WsClient bad(hub.port(), "127.0.0.1", {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(bad.refused_status(), 401);

  WsClient free_user(hub.port(), "127.0.0.1", {{"Authorization", "bearer   free-user  "}});
  ASSERT_TRUE(free_user.ok());
  EXPECT_EQ(free_user.next_text(),
            R"({"type":"limits","code":"","payload":{"maxBytes":524288000,"plan":"free"}})");
  WsClient basic(hub.port(), "127.0.0.1", {{"Authorization", "Bearer basic-user"}});
  ASSERT_TRUE(basic.ok());
  auto limits = basic.next_text();
  ASSERT_TRUE(limits);
  EXPECT_NE(limits->find(R"("plan":"basic")"), std::string::npos);
  {
    std::lock_guard g(hub.state().live_lock);
    ASSERT_EQ(hub.state().live_sessions.size(), 2u);
    EXPECT_EQ(hub.state().live_sessions.begin()->second.username, "alice");
    EXPECT_EQ(hub.state().live_sessions.begin()->second.plan, "free");
  }
  // A signed-in session may subscribe; an anonymous one on an open hub is told to sign in.
  free_user.send(R"({"type":"tagSub","code":""})");
  EXPECT_FALSE(free_user.next_text(200ms)) << "no tag service: ignored";
}

TEST(WsAdmission, OpenHubIgnoresTokensAndAnswersTagSub) {
  TestHub hub;
  WsClient c(hub.port(), "127.0.0.1", {{"Authorization", "Bearer garbage"}});
  ASSERT_TRUE(c.ok());
  c.send(R"({"type":"tagSub","code":""})");
  EXPECT_EQ(c.next_text(), R"({"type":"error","code":"","payload":{"message":"tag requires sign-in"}})");
  auto res = get(hub.port(), "/geo?ip=1.2.3.4");
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(res.body(), R"x({"error":"cloud storage requires the hub to run with auth (NILVO_REQUIRE_AUTH)"})x");
}

std::string write_test_mmdb() {
  const auto dir = std::filesystem::temp_directory_path() / ("h-hub-geo-" + std::to_string(::getpid()));
  const auto db = testkit::write_city_db(dir);
  return db ? db->string() : std::string();
}

TEST(Geo, LooksUpCountryAndCityForSignedInCallers) {
  auto db = write_test_mmdb();
  ASSERT_FALSE(db.empty()) << "perl MaxMind::DB::Writer (libmaxmind-db-writer-perl) is needed";
  auto cfg = TestHub::test_config();
  cfg.geoip_db = db;
  TestHub hub(cfg, signed_in());
  const std::string auth = "Bearer free-user";
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"ip=127.0.0.9", 200, R"({"city":"Berlin","configured":true,"country":"DE","ip":"127.0.0.9"})"},
      {"ip=127.0.1.1", 200, R"({"city":null,"configured":true,"country":"FR","ip":"127.0.1.1"})"},
      {"ip=8.8.8.8", 200, R"({"city":null,"configured":true,"country":null,"ip":"8.8.8.8"})"},
      {"ip=2001:0db8:0000:0000:0000:0000:0000:0001", 200,
       R"({"city":"Delft","configured":true,"country":"NL","ip":"2001:db8::1"})"},
      {"ip=%5B::1%5D", 400, "bad or missing ip"},
      {"ip=1.2.3.4:80", 400, "bad or missing ip"},
      {"ip=%201.2.3.4", 400, "bad or missing ip"},
      {"x=1", 400, "bad or missing ip"},
  };
  for (const auto& k : cases) {
    auto res = get(hub.port(), "/geo?" + k.query, auth);
    EXPECT_EQ(res.result_int(), k.status) << k.query;
    EXPECT_EQ(res.body(), k.body) << k.query;
  }
  EXPECT_EQ(get(hub.port(), "/geo?ip=1.2.3.4").body(), R"({"error":"missing bearer token"})");
  EXPECT_EQ(get(hub.port(), "/geo?ip=1.2.3.4", "Bearer x").body(), R"({"error":"invalid token: expired"})");
  EXPECT_EQ(get(hub.port(), "/geo?ip=1.2.3.4", "Bearer no-sub").body(), R"({"error":"token has no subject"})");

  // The admission records the client's location.
  WsClient c(hub.port(), "127.0.0.3", {{"Authorization", auth}});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.next_text());
  std::lock_guard g(hub.state().live_lock);
  ASSERT_FALSE(hub.state().live_sessions.empty());
  EXPECT_EQ(hub.state().live_sessions.begin()->second.country, "DE");
  EXPECT_EQ(hub.state().live_sessions.begin()->second.city, "Berlin");
  std::filesystem::remove_all(std::filesystem::path(db).parent_path());
}

TEST(Geo, NoDatabaseMeansUnconfigured) {
  auto cfg = TestHub::test_config();
  cfg.geoip_db = "/nonexistent/city.mmdb";
  TestHub hub(cfg, signed_in());
  auto res = get(hub.port(), "/geo?ip=1.2.3.4", "Bearer free-user");
  EXPECT_EQ(res.body(), R"({"city":null,"configured":false,"country":null,"ip":"1.2.3.4"})");
}

TEST(HubStartup, EmbeddedHubServesWhenTheRelayPortIsTaken) {
  runtime::Runtime rt(runtime::Runtime::Options{2});
  using boost::asio::ip::tcp;
  tcp::acceptor taken(rt.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor listener(rt.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto port = listener.local_endpoint().port();
  auto cfg = daemon_hub_config("127.0.0.1:" + std::to_string(port));
  const std::string relay_addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  cfg.relay_addr = relay_addr;
  std::mutex lock;
  std::vector<std::string> lines;
  auto sub = runtime::subscribe_events([&](const runtime::Event& e) {
    std::lock_guard g(lock);
    if (e.category == "hub") lines.push_back(e.text);
  });
  rt.spawn_detached(run_embedded_hub(std::move(listener), cfg));
  rt.start();
  WsClient c(port);
  ASSERT_TRUE(c.ok());
  {
    // The bind failure, then what the hub's users lose without the relay, then the limits.
    std::lock_guard g(lock);
    ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("nilvo-signal: cannot bind TCP relay " + relay_addr + ": ")) << lines[0];
    EXPECT_EQ(lines[1], relay_lost_line(relay_addr));
    EXPECT_NE(lines[1].find("--transport https --relay"), std::string::npos);
    EXPECT_NE(lines[1].find(relay_addr), std::string::npos);
    EXPECT_TRUE(lines[2].starts_with("nilvo-signal: limits")) << lines[2];
  }
  c.send(testing::join_text("emb", "sender"));
  WsClient d(port);
  d.send(testing::join_text("emb", "receiver"));
  EXPECT_EQ(d.next_text(), R"({"type":"peerJoined","code":"emb"})");
  rt.stop();
  rt.join();
}

}  // namespace
}  // namespace nilvo::signal_server
