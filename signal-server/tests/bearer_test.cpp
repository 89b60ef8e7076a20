#include "signal-server/bearer.hpp"
#include "signal-server/hub_config.hpp"

#include "core/tests/jwt_mint.hpp"
#include "net/tests/local_http_server.hpp"
#include "runtime/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace nilvo::signal_server {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::LocalReply;
using test::key_a;
using test::key_b;


std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An issuer on loopback whose key set the test replaces at will.
struct Issuer {
  std::mutex lock;
  std::string jwks = test::jwks_of(key_a());
  LocalReply::Mode mode = LocalReply::Mode::Normal;
  int status = 200;
  // The discovery document names a key-set address of the issuer's own choosing.
  int discovery_status = 200;
  std::string discovery;
  test::LocalHttpServer server{[this](const std::string&, const std::string& target) {
    std::lock_guard g(lock);
    if (target == "/realms/nilvo/.well-known/openid-configuration")
      return LocalReply{discovery_status, discovery, {{"Content-Type", "application/json"}}};
    if (target != "/realms/nilvo/protocol/openid-connect/certs" && target != "/oauth/keys")
      return LocalReply{404, "<html>404</html>", {}, mode};
    return LocalReply{status, jwks, {{"Content-Type", "application/json"}}, mode};
  }};
  std::string issuer = server.url("/realms/nilvo");
  Issuer() { discovery = json{{"issuer", issuer}, {"jwks_uri", server.url("/oauth/keys")}}.dump(); }

  void publish(std::string set) {
    std::lock_guard g(lock);
    jwks = std::move(set);
  }
  void answer(int code, std::string body, LocalReply::Mode m = LocalReply::Mode::Normal) {
    std::lock_guard g(lock);
    status = code;
    jwks = std::move(body);
    mode = m;
  }
  BearerConfig config() {
    return BearerConfig{issuer, issuer + "/protocol/openid-connect/certs", std::string("nilvo-hub"), true,
                        std::chrono::seconds(0)};
  }
  json claims(json extra = json::object()) {
    json c = {{"iss", issuer}, {"aud", "nilvo-hub"}, {"exp", unix_now() + 300}, {"sub", "user-1"}};
    c.update(extra);
    return c;
  }
};

std::expected<TokenClaims, std::string> check(BearerVerifier& v, std::string token) {
  asio::io_context io;
  auto f = asio::co_spawn(io, v.verify(std::move(token)), asio::use_future);
  io.run();
  return f.get();
}

std::string error_of(const std::expected<TokenClaims, std::string>& r) {
  return r ? std::string("<ok>") : r.error();
}

TEST(Bearer, ValidTokenGivesItsClaims) {
  Issuer iss;
  auto v = OidcBearerVerifier::create(iss.config());
  EXPECT_TRUE(v->require_auth());
  auto r = check(*v, key_a().token(iss.claims({{"preferred_username", "ann"}, {"plan", "premium"}})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sub, "user-1");
  EXPECT_EQ(r->preferred_username, "ann");
  EXPECT_EQ(r->plan, "premium");
  ASSERT_TRUE(find_cached_jwk(*v, "key-a"));
  EXPECT_EQ(iss.server.requests(), 1);
  // Cached: no further request.
  EXPECT_TRUE(check(*v, key_a().token(iss.claims())));
  EXPECT_EQ(iss.server.requests(), 1);
}

TEST(Bearer, RefusalsCarryTheirTexts) {
  Issuer iss;
  auto v = OidcBearerVerifier::create(iss.config());
  auto now = unix_now();
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // whole text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"missing", "", "bad token header: "},
      {"two parts", "abc.def", "bad token header: "},
      {"no kid", key_a().sign({{"alg", "RS256"}}, iss.claims()), "token has no `kid`"},
      {"expired", key_a().token(iss.claims({{"exp", now - 120}})), "token rejected: token has expired"},
      {"wrong issuer", key_a().token(iss.claims({{"iss", iss.issuer + "/"}})), "token rejected: invalid issuer"},
      {"wrong audience", key_a().token(iss.claims({{"aud", "account"}})), "token rejected: invalid audience"},
      {"bad signature", key_b().sign({{"alg", "RS256"}, {"kid", "key-a"}}, iss.claims()),
       "token rejected: invalid signature"},
      {"HS256", key_a().sign({{"alg", "HS256"}, {"kid", "key-a"}}, iss.claims()), "token rejected: "},
      {"unknown kid", key_b().token(iss.claims()), "no JWKS key for kid key-b"},
      {"plan of another type", key_a().token(iss.claims({{"plan", 3}})), "token rejected: `plan` is not a string"},
  };
  for (const auto& c : cases) {
    auto e = error_of(check(*v, c.token));
    if (c.error.ends_with(": ")) EXPECT_TRUE(e.starts_with(c.error)) << c.name << ": " << e;
    else EXPECT_EQ(e, c.error) << c.name;
  }
  // Not-yet-valid tokens and tokens without a subject pass this check; callers that need a user
  // refuse the empty subject.
  auto early = check(*v, key_a().token(iss.claims({{"nbf", now + 3600}})));
  EXPECT_TRUE(early) << error_of(early);
  auto anonymous = check(*v, key_a().token([&] { auto c = iss.claims(); c.erase("sub"); return c; }()));
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->sub, "");
}

TEST(Bearer, UnknownKidRefetchIsRateLimited) {
  Issuer iss;
  auto mono = std::chrono::steady_clock::now();
  core::JwtClocks clocks{{}, [&] { return mono; }};
  auto v = OidcBearerVerifier::create(iss.config(), net::make_curl_http_client(), clocks);
  ASSERT_TRUE(check(*v, key_a().token(iss.claims())));
  iss.publish(test::jwks_of(key_a(), key_b()));
  mono += std::chrono::seconds(30);
  EXPECT_EQ(error_of(check(*v, key_b().token(iss.claims()))), "no JWKS key for kid key-b");
  EXPECT_EQ(iss.server.requests(), 1);
  mono += std::chrono::seconds(30);
  EXPECT_TRUE(check(*v, key_b().token(iss.claims())));
  EXPECT_EQ(iss.server.requests(), 2);
}

TEST(Bearer, KeySetFailures) {
  Issuer iss;
  auto v = OidcBearerVerifier::create(iss.config());
  iss.answer(404, "<html><body>Not Found</body></html>");
  EXPECT_TRUE(error_of(check(*v, key_a().token(iss.claims()))).starts_with("JWKS parse: "));
  // A failed fetch starts no interval: the next token fetches at once.
  iss.answer(200, test::jwks_of(key_a()));
  EXPECT_TRUE(check(*v, key_a().token(iss.claims())));
  EXPECT_EQ(iss.server.requests(), 2);

  // The derived key-set address of an empty issuer cannot be fetched.
  auto unset = OidcBearerVerifier::create(BearerConfig{"", "/protocol/openid-connect/certs", std::nullopt, false,
                                                       std::chrono::seconds(0)});
  EXPECT_FALSE(unset->require_auth());
  EXPECT_TRUE(error_of(check(*unset, key_a().token(iss.claims()))).starts_with("JWKS fetch (/protocol/openid-connect/certs): "));
}

// Without NILVO_OIDC_JWKS the key set is where the issuer's discovery document says; a key fetch
// that fails is logged once per outage, with its reason.
TEST(Bearer, KeySetFromDiscoveryAndItsFailuresLoggedOnce) {
  Issuer iss;
  auto cfg = iss.config();
  cfg.jwks_url.clear();
  std::mutex lock;
  std::vector<std::string> logged;
  auto sub = runtime::subscribe_events([&](const runtime::Event& e) {
    std::lock_guard g(lock);
    if (e.category == "hub") logged.push_back(e.text);
  });
  auto lines = [&] {
    std::lock_guard g(lock);
    return logged;
  };
  auto mono = std::chrono::steady_clock::now();
  core::JwtClocks clocks{{}, [&] { return mono; }};

  auto v = OidcBearerVerifier::create(cfg, net::make_curl_http_client(), clocks);
  auto ok = check(*v, key_a().token(iss.claims()));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(iss.server.requests(), 2) << "the discovery document, then the key set it names";
  EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());

  // A discovery document without its key set's address: refused, logged once with the reason.
  auto broken = OidcBearerVerifier::create(cfg, net::make_curl_http_client(), clocks);
  {
    std::lock_guard g(iss.lock);
    iss.discovery = json{{"issuer", iss.issuer}}.dump();
  }
  const std::string where = "JWKS fetch (" + iss.issuer + "/.well-known/openid-configuration): ";
  EXPECT_EQ(error_of(check(*broken, key_a().token(iss.claims()))), where + "discovery: the document has no jwks_uri");
  {
    std::lock_guard g(iss.lock);
    iss.discovery_status = 404;
  }
  EXPECT_EQ(error_of(check(*broken, key_a().token(iss.claims()))), where + "discovery: HTTP 404");
  ASSERT_EQ(lines().size(), 1u) << ::testing::PrintToString(lines());
  EXPECT_EQ(lines()[0], "nilvo-signal: cannot fetch the issuer's signing keys: " + where +
                            "discovery: the document has no jwks_uri (every signed-in client is refused until a "
                            "fetch succeeds)");

  // The issuer mends it: signed in again; a later outage is logged anew.
  {
    std::lock_guard g(iss.lock);
    iss.discovery_status = 200;
    iss.discovery = json{{"issuer", iss.issuer}, {"jwks_uri", iss.server.url("/oauth/keys")}}.dump();
  }
  EXPECT_TRUE(check(*broken, key_a().token(iss.claims())));
  iss.answer(500, "oops");
  mono += std::chrono::seconds(61);
  EXPECT_TRUE(error_of(check(*broken, key_b().token(iss.claims()))).starts_with("JWKS parse: "));
  EXPECT_TRUE(error_of(check(*broken, key_b().token(iss.claims()))).starts_with("JWKS parse: "));
  ASSERT_EQ(lines().size(), 2u) << ::testing::PrintToString(lines());
  EXPECT_TRUE(lines()[1].starts_with("nilvo-signal: cannot fetch the issuer's signing keys: JWKS parse: ")) << lines()[1];
}

TEST(Bearer, SilentKeySetServerTimesOut) {
  Issuer iss;
  iss.answer(200, "", LocalReply::Mode::NoAnswer);
  auto v = OidcBearerVerifier::create(iss.config());
  auto started = std::chrono::steady_clock::now();
  auto e = error_of(check(*v, key_a().token(iss.claims())));
  EXPECT_TRUE(e.starts_with("JWKS fetch (" + iss.config().jwks_url + "): ")) << e;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9500));
}

TEST(Bearer, BackgroundRefreshDropsWithdrawnKeys) {
  Issuer iss;
  auto cfg = iss.config();
  cfg.jwks_refresh = std::chrono::seconds(1);
  auto v = OidcBearerVerifier::create(cfg);
  asio::io_context io;
  auto verify_on_io = [&](std::string token) {
    auto f = asio::co_spawn(io, v->verify(std::move(token)), asio::use_future);
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) io.run_one();
    return f.get();
  };
  ASSERT_TRUE(verify_on_io(key_a().token(iss.claims())));
  // The issuer withdraws key a (and publishes b); no token names an unknown kid.
  iss.publish(test::jwks_of(key_b()));
  io.run_for(std::chrono::milliseconds(1800));
  EXPECT_GE(iss.server.requests(), 2);
  EXPECT_FALSE(find_cached_jwk(*v, "key-a"));
  EXPECT_EQ(error_of(verify_on_io(key_a().token(iss.claims()))), "no JWKS key for kid key-a");
  EXPECT_TRUE(verify_on_io(key_b().token(iss.claims())));
  // A failed refresh keeps the keys.
  iss.answer(500, "oops");
  io.run_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(find_cached_jwk(*v, "key-b"));
  // The refresh task ends with the verifier.
  std::weak_ptr<OidcBearerVerifier> weak = v;
  v.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(Bearer, RefreshIntervalFromEnvironment) {
  struct Case {
    const char* value;
    long seconds;
  };
  for (auto [value, seconds] : {Case{nullptr, 600}, Case{"0", 0}, Case{"10", 60}, Case{"15m", 900}, Case{"x", 600},
                                Case{"3600", 3600}}) {
    if (value) ::setenv("NILVO_OIDC_JWKS_REFRESH", value, 1);
    else ::unsetenv("NILVO_OIDC_JWKS_REFRESH");
    EXPECT_EQ(jwks_refresh_from_env().count(), seconds) << (value ? value : "unset");
  }
  ::unsetenv("NILVO_OIDC_JWKS_REFRESH");
}

}  // namespace
}  // namespace nilvo::signal_server
