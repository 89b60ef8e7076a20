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

#include <algorithm>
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

// Knows three fixed tokens and refuses every other one with the text "expired", which the /geo
// test later finds inside the hub's own error body. verify never suspends, so a sign-in here
// depends on no clock or key set.
class FakeVerifier final : public BearerVerifier {
 public:
  bool require_auth() const override { return true; }
  boost::asio::awaitable<std::expected<TokenClaims, std::string>> verify(std::string token) override {
    // The claims are subject, name and plan, in that order. This token names no plan, and the
    // session is expected to come out as "free".
    if (token == "free-user") co_return TokenClaims{"sub-1", std::string("alice"), std::nullopt};
    // The plan is capitalised on purpose: the limits message below is expected to say "basic" in
    // lower case.
    if (token == "basic-user") co_return TokenClaims{"sub-2", std::nullopt, std::string("Basic")};
    // Verification succeeds here but the subject is empty, so the refusal has to come from the hub
    // and not from the verifier.
    if (token == "no-sub") co_return TokenClaims{"", std::nullopt, std::nullopt};
    co_return std::unexpected(std::string("expired"));
  }
};

// Sets the verifier alone. The other services keep their defaults, which is why a tagSub from a
// signed-in session finds no tag service.
HubServices signed_in() {
  HubServices s;
  s.verifier = std::make_shared<FakeVerifier>();
  return s;
}

// One blocking HTTP/1.1 exchange on a connection of its own. The Asio and Beast calls used here
// are the overloads that throw, so a failed connect or read ends the test with an exception and
// not with an empty response.
net::HttpResponse call(std::uint16_t port, http::verb method, const std::string& target, const std::string& auth = "") {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  net::HttpRequest req{method, target, 11};
  req.set(http::field::host, "h");
  // An empty auth sends no Authorization field at all, which the hub reports differently from a
  // token it cannot accept.
  if (!auth.empty()) req.set(http::field::authorization, auth);
  http::write(sock, req);
  boost::beast::flat_buffer b;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);  // a reply to HEAD announces a body it does not carry
  http::read(sock, b, parser);
  return parser.release();
}

net::HttpResponse get(std::uint16_t port, const std::string& target, const std::string& auth = "") {
  return call(port, http::verb::get, target, auth);
}

TEST(WsAdmission, SignInRequiredRefusesAndAdmits) {
  TestHub hub(TestHub::test_config(), signed_in());
  WsClient none(hub.port());
  EXPECT_EQ(none.refused_status(), 401);
  // The scheme is not matched in every letter case: "Bearer" and "bearer" pass in this test,
  // "BEARER" gives 401 even with a good token.
  WsClient upper(hub.port(), "127.0.0.1", {{"Authorization", "BEARER free-user"}});
  EXPECT_EQ(upper.refused_status(), 401);
  WsClient bad(hub.port(), "127.0.0.1", {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(bad.refused_status(), 401);

  // Extra spaces around the token are dropped, so this still yields "free-user".
  WsClient free_user(hub.port(), "127.0.0.1", {{"Authorization", "bearer   free-user  "}});
  ASSERT_TRUE(free_user.ok());
  // 524288000 is 500 * 1024 * 1024, the figure plan_max_bytes gives for "free".
  EXPECT_EQ(free_user.next_text(),
            R"({"type":"limits","code":"","payload":{"maxBytes":524288000,"plan":"free"}})");
  WsClient basic(hub.port(), "127.0.0.1", {{"Authorization", "Bearer basic-user"}});
  ASSERT_TRUE(basic.ok());
  auto limits = basic.next_text();
  ASSERT_TRUE(limits);
  EXPECT_NE(limits->find(R"("plan":"basic")"), std::string::npos);
  {
    // The hub's own threads change live_sessions, so the test holds the same lock while it reads.
    std::lock_guard g(hub.state().live_lock);
    // Two entries means the three refused sockets left none behind. It is an ASSERT because
    // begin() must not be dereferenced on an empty map.
    ASSERT_EQ(hub.state().live_sessions.size(), 2u);
    // Relies on begin() being the session admitted first, so free_user has to connect before
    // basic.
    EXPECT_EQ(hub.state().live_sessions.begin()->second.username, "alice");
    EXPECT_EQ(hub.state().live_sessions.begin()->second.plan, "free");
  }
  // A signed-in session may subscribe; an anonymous one on an open hub is told to sign in.
  free_user.send(R"({"type":"tagSub","code":""})");
  // Silence can only be shown by waiting, hence the short timeout instead of the default one.
  EXPECT_FALSE(free_user.next_text(200ms)) << "no tag service: ignored";
}

TEST(WsAdmission, OpenHubIgnoresTokensAndAnswersTagSub) {
  TestHub hub;
  // The verifying hub refuses an unknown token with 401; with no verifier passed in, the header
  // has no effect.
  WsClient c(hub.port(), "127.0.0.1", {{"Authorization", "Bearer garbage"}});
  ASSERT_TRUE(c.ok());
  c.send(R"({"type":"tagSub","code":""})");
  // This is the first message the client reads, so it also shows that an open hub sends no limits
  // message ahead of it.
  EXPECT_EQ(c.next_text(), R"({"type":"error","code":"","payload":{"message":"tag requires sign-in"}})");
  auto res = get(hub.port(), "/geo?ip=1.2.3.4");
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(res.body(), R"x({"error":"cloud storage requires the hub to run with auth (NILVO_REQUIRE_AUTH)"})x");
}

// The process id in the directory name keeps test processes running side by side apart. The result
// is empty when the database could not be written; otherwise the caller removes the file's whole
// parent directory.
std::string write_test_mmdb() {
  const auto dir = std::filesystem::temp_directory_path() / ("h-hub-geo-" + std::to_string(::getpid()));
  const auto db = testkit::write_city_db(dir);
  return db ? db->string() : std::string();
}

TEST(Geo, LooksUpCountryAndCityForSignedInCallers) {
  auto db = write_test_mmdb();
  ASSERT_FALSE(db.empty()) << "perl MaxMind::DB::Writer (libmaxmind-db-writer-perl) is needed";
  auto cfg = TestHub::test_config();
  // Has to be set before the hub is built, since TestHub takes the configuration in its
  // constructor.
  cfg.geoip_db = db;
  TestHub hub(cfg, signed_in());
  const std::string auth = "Bearer free-user";
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  };
  // An address without a city or without any entry is still 200, with null for what is unknown.
  // The long IPv6 form comes back shortened to 2001:db8::1. The refused rows decode to "[::1]", an
  // address with a port, and one with a leading space, so the parameter must be a bare address and
  // nothing is trimmed.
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
  // Three refusals with three texts: no token, a token the verifier rejects (its reason is
  // appended), and a valid token without a subject.
  EXPECT_EQ(get(hub.port(), "/geo?ip=1.2.3.4").body(), R"({"error":"missing bearer token"})");
  EXPECT_EQ(get(hub.port(), "/geo?ip=1.2.3.4", "Bearer x").body(), R"({"error":"invalid token: expired"})");
  EXPECT_EQ(get(hub.port(), "/geo?ip=1.2.3.4", "Bearer no-sub").body(), R"({"error":"token has no subject"})");

  // The admission records the client's location.
  WsClient c(hub.port(), "127.0.0.3", {{"Authorization", auth}});
  ASSERT_TRUE(c.ok());
  // Reading the first message before looking at the map makes sure the hub has got as far as
  // admitting this client.
  ASSERT_TRUE(c.next_text());
  // Declared after hub and c, so it is released before either is destroyed and their teardown does
  // not run under the lock.
  std::lock_guard g(hub.state().live_lock);
  ASSERT_FALSE(hub.state().live_sessions.empty());
  EXPECT_EQ(hub.state().live_sessions.begin()->second.country, "DE");
  EXPECT_EQ(hub.state().live_sessions.begin()->second.city, "Berlin");
  std::filesystem::remove_all(std::filesystem::path(db).parent_path());
}

TEST(Geo, NoDatabaseMeansUnconfigured) {
  auto cfg = TestHub::test_config();
  // A path that cannot be opened must not keep the hub from starting; lookups go on answering
  // without data.
  cfg.geoip_db = "/nonexistent/city.mmdb";
  TestHub hub(cfg, signed_in());
  auto res = get(hub.port(), "/geo?ip=1.2.3.4", "Bearer free-user");
  // "configured":false tells this apart from an address the database does not hold, which also has
  // two nulls but says true.
  EXPECT_EQ(res.body(), R"({"city":null,"configured":false,"country":null,"ip":"1.2.3.4"})");
}

// The hub's one route table: a path it does not hold is 404 with an empty body (no JSON error, no
// redirect for a trailing slash), a method a path lacks is 405 naming the path's methods, a GET
// route also answers HEAD without a body, and a parameter matches one non-empty segment. "/ws"
// also takes CONNECT: the WebSocket session over HTTP/2.
TEST(HubRoutes, TheTableAnswersUnknownPathsMethodsAndHead) {
  TestHub hub;
  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
    const char* allow;  // null: no Allow header
  };
  // HEAD is listed in Allow wherever GET is, and the names come in alphabetical order.
  // /storage/share/abc has no GET route, so neither GET nor HEAD appears there.
  const Case cases[] = {
      {http::verb::get, "/", 404, nullptr},
      {http::verb::get, "/ws/", 404, nullptr},
      {http::verb::get, "/tag/resolve/", 404, nullptr},
      {http::verb::get, "/tag/resolve/a/b", 404, nullptr},
      {http::verb::post, "/ws", 405, "CONNECT, GET, HEAD"},
      {http::verb::put, "/tag/offers", 405, "GET, HEAD, POST"},
      {http::verb::get, "/storage/share/abc", 405, "DELETE, PATCH"},
      {http::verb::head, "/admin/healthz", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto res = call(hub.port(), c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    // Holds for each row: the 404 and 405 replies carry no body, and the HEAD reply has none to
    // read.
    EXPECT_EQ(res.body(), "");
    if (c.allow) {
      EXPECT_EQ(res[http::field::allow], c.allow);
    } else {
      EXPECT_EQ(res.find(http::field::allow), res.end());
    }
  }
  // The same path as the HEAD row, now with its body.
  EXPECT_EQ(get(hub.port(), "/admin/healthz").body(), "ok");
  // Any status but 404 will do, because the point is which route matched and not what its handler
  // answers.
  EXPECT_NE(get(hub.port(), "/storage/s/tok/meta").result_int(), 404u) << "its own route, not the landing page's";
  EXPECT_NE(get(hub.port(), "/storage/share").result_int(), 405u) << "the list of shares";
}

// The embedded hub as the daemon starts it, on a loopback listener of its own, with the hub's
// lines as it logs them.
struct EmbeddedHub {
  // Member order matters: the listener needs rt, port needs the listener, cfg needs port, and lock
  // and lines must exist before sub can deliver an event into them.
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  // Port 0 lets the system pick a free port. The socket is already listening here, so the port is
  // known before the hub runs.
  boost::asio::ip::tcp::acceptor listener{
      rt.context(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port = listener.local_endpoint().port();
  HubConfig cfg = daemon_hub_config("127.0.0.1:" + std::to_string(port));
  std::mutex lock;
  std::vector<std::string> lines;
  // Events may arrive on a runtime thread while the test reads, so lines is touched under lock on
  // both sides. The callback keeps this, so the object must stay where it is.
  runtime::EventSubscription sub = runtime::subscribe_events([this](const runtime::Event& e) {
    std::lock_guard g(lock);
    if (e.category == "hub") lines.push_back(e.text);
  });

  // Moves the listener away, so it can be called once, and changes to cfg must come before it.
  void start() {
    rt.spawn_detached(run_embedded_hub(std::move(listener), cfg));
    rt.start();
  }
  // Stopping and joining first means no runtime thread is left to use lines, lock or cfg when the
  // members are destroyed.
  ~EmbeddedHub() {
    rt.stop();
    rt.join();
  }
};

TEST(HubStartup, EmbeddedHubServesWhenTheRelayPortIsTaken) {
  EmbeddedHub h;
  using boost::asio::ip::tcp;
  // Held for the whole test so the port stays occupied. It uses h's context, so it must be
  // declared after h and closed before it.
  tcp::acceptor taken(h.rt.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string relay_addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  h.cfg.relay_addr = relay_addr;
  h.start();
  const auto port = h.port;
  // A completed handshake means the start is over, so the lines checked next have been logged.
  WsClient c(port);
  ASSERT_TRUE(c.ok());
  {
    // The bind failure, then what the hub's users lose without the relay, then the limits.
    std::lock_guard g(h.lock);
    const auto& lines = h.lines;
    ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
    // Compared as a prefix because the system's own error text follows.
    EXPECT_TRUE(lines[0].starts_with("nilvo-signal: cannot bind TCP relay " + relay_addr + ": ")) << lines[0];
    EXPECT_EQ(lines[1], relay_lost_line(relay_addr));
    EXPECT_NE(lines[1].find("--transport https --relay"), std::string::npos);
    EXPECT_NE(lines[1].find(relay_addr), std::string::npos);
    EXPECT_TRUE(lines[2].starts_with("nilvo-signal: limits")) << lines[2];
  }
  // A sender and a receiver still meet on one code, so losing the relay does not stop the
  // rendezvous.
  c.send(testing::join_text("emb", "sender"));
  WsClient d(port);
  d.send(testing::join_text("emb", "receiver"));
  EXPECT_EQ(d.next_text(), R"({"type":"peerJoined","code":"emb"})");
}

// What the hub says about each optional piece as it starts (the TCP relay, sign-in, the GeoIP
// file, the hosted-storage QUIC endpoint and the speed-test port), from the daemon's hand-over
// to the moment it serves.
TEST(HubStartup, StartLinesTellWhatEachOptionalPieceBecame) {
  struct Case {
    const char* name;
    std::string speedtest_addr;  // empty: unset
    std::string quic_addr;       // empty: unset
    std::vector<std::string> lines;   // each begins one line of the start
    std::vector<std::string> absent;  // no line begins so
  };
  const std::string kOff = "nilvo-signal: cloud QUIC: cloud storage is off \u2014 uploads will 503, speedtest stays up";
  const std::vector<Case> cases = {
      {"nothing optional set", "", "",
       {"nilvo-signal: TCP rendezvous relay listening on 127.0.0.1:", "nilvo-signal: limits \u2014 max_conns=10000 ",
        "nilvo-signal: geoip db /nonexistent/city.mmdb: ", "nilvo-signal: auth disabled (open signaling)"},
       {"nilvo-signal: speedtest", "nilvo-signal: cloud QUIC"}},
      {"speed-test port on a host name", "localhost:0", "",
       {"nilvo-signal: speedtest tcp: bind localhost:0: bad bind address \"localhost:0\""},
       {"nilvo-signal: speedtest TCP listener on"}},
      {"speed-test port as a bare port", "4433", "",
       {"nilvo-signal: speedtest tcp: bind 4433: bad bind address \"4433\""}, {"nilvo-signal: speedtest TCP listener on"}},
      {"speed-test port on a loopback socket address", "127.0.0.1:0", "",
       {"nilvo-signal: speedtest TCP listener on 127.0.0.1:"}, {"nilvo-signal: speedtest tcp: bind"}},
      {"QUIC endpoint as a bare port, no hosted storage", "", "4433",
       {kOff, "nilvo-signal: cloud QUIC: bad NILVO_CLOUD_QUIC_ADDR '4433'"}, {"nilvo-signal: cloud QUIC upload ENABLED"}},
      {"QUIC endpoint on every address, its port with a plus sign", "", ":+0",
       {kOff, "nilvo-signal: cloud QUIC upload ENABLED on "}, {"nilvo-signal: cloud QUIC: bad"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the hub is built and restored after it is gone. Clearing NILVO_REQUIRE_AUTH keeps
    // a value from the surrounding shell from switching sign-in on.
    testing::ScopedEnv env({{"NILVO_SPEEDTEST_TCP_ADDR", c.speedtest_addr}, {"NILVO_CLOUD_QUIC_ADDR", c.quic_addr},
                            {"NILVO_REQUIRE_AUTH", ""}});
    EmbeddedHub h;
    // Replaces the fixed relay port that daemon_hub_config fills in, so the rows do not depend on
    // that port being free.
    h.cfg.relay_addr = "127.0.0.1:0";
    h.cfg.geoip_db = "/nonexistent/city.mmdb";
    h.start();
    WsClient serving(h.port);  // the hub serves once its start is over
    ASSERT_TRUE(serving.ok());
    {
      std::lock_guard g(h.lock);
      const auto& lines = h.lines;
      // Matches by prefix, since chosen ports and system error texts differ from run to run. Order
      // is not checked here.
      auto has = [&](const std::string& start) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
      };
      for (const auto& want : c.lines) EXPECT_TRUE(has(want)) << want << "\n" << ::testing::PrintToString(lines);
      for (const auto& not_want : c.absent) EXPECT_FALSE(has(not_want)) << not_want << "\n" << ::testing::PrintToString(lines);
    }
  }
}

}  // namespace
}  // namespace nilvo::signal_server
