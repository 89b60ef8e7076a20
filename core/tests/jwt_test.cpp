/*
 * Checks the token verifier from end to end: header parsing, key lookup by kid, signature, claims,
 * and when the key set is fetched again. Each test mints tokens with key_a or key_b and passes
 * them through Fixture, which runs the verifier's coroutine to its end and hands back the payload
 * or the error text. The fetch callback answers from fields of the fixture and counts its calls,
 * so tests can tell a cached answer from a new request. Time comes from two fixture fields:
 * unix_now for claims and mono for the refetch interval.
 */
#include "core/jwt.hpp"

#include "core/tests/jwt_mint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace nilvo::core {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::key_a;
using test::key_b;
using test::MintKey;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kIssuer = "https://id.example.test/realms/nilvo";
constexpr const char* kUrl = "https://id.example.test/realms/nilvo/protocol/openid-connect/certs";


// Claims that pass the default rules, with exp 300 s ahead. Fields in extra replace or join them;
// a missing claim can't be expressed this way, so those cases erase it afterwards.
json claims(json extra = json::object()) {
  json c = {{"iss", kIssuer}, {"aud", "nilvo-hub"}, {"exp", kNow + 300}, {"sub", "user-1"}};
  c.update(extra);
  return c;
}

// A verifier over a fake key-set server whose answer the test sets, with clocks it moves.
struct Fixture {
  std::string body = test::jwks_of(key_a());
  std::optional<JwksFetchError> fail;
  std::atomic<int> fetches{0};
  std::chrono::milliseconds fetch_delay{0};
  std::int64_t unix_now = kNow;
  // Moved only by advance(), so the interval tests need no real waiting.
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  JwtRules rules{kIssuer, std::string("nilvo-hub")};
  std::unique_ptr<JwtVerifier> verifier;
  asio::io_context io;

  // Builds the verifier on first use, so a test must change rules before its first verify() or v()
  // call. The callbacks capture this and read body, fail and the clocks at each call, so those may
  // change at any time.
  JwtVerifier& v() {
    if (!verifier) {
      JwtClocks clocks{[this] { return unix_now; }, [this] { return mono; }};
      verifier = std::make_unique<JwtVerifier>(
          rules, kUrl,
          [this]() -> asio::awaitable<std::expected<std::string, JwksFetchError>> {
            // Counted before the delay and the failure check, so failed fetches count too.
            ++fetches;
            if (fetch_delay.count() > 0) {
              // This timer waits in real time on the io context, unlike the clocks above.
              asio::steady_timer t(co_await asio::this_coro::executor, fetch_delay);
              auto waiting = t.async_wait(asio::use_awaitable);
              co_await std::move(waiting);
            }
            if (fail) co_return std::unexpected(*fail);
            co_return body;
          },
          clocks);
    }
    return *verifier;
  }

  std::expected<json, std::string> verify(const std::string& token) {
    auto f = asio::co_spawn(io, v().verify(token), asio::use_future);
    // run() leaves the context stopped once its work is done; without restart() the next run()
    // would return at once and f.get() would block forever.
    io.restart();
    io.run();
    return f.get();
  }
  void advance(std::chrono::seconds s) { mono += s; }
};

// A success becomes a visible marker, so a test that expects an error fails with readable output
// instead of reading an error that isn't there.
std::string error_of(const std::expected<json, std::string>& r) { return r ? std::string("<ok>") : r.error(); }

TEST(Jwt, ValidTokenGivesPayloadAndCachesTheKeySet) {
  Fixture f;
  auto r = f.verify(key_a().token(claims({{"plan", "premium"}})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["sub"], "user-1");
  EXPECT_EQ((*r)["plan"], "premium");
  ASSERT_TRUE(f.v().find_cached_jwk("key-a"));
  EXPECT_EQ((*f.v().find_cached_jwk("key-a"))["use"], "sig");  // kept as published
  // The kid lookup is case-sensitive.
  EXPECT_FALSE(f.v().find_cached_jwk("key-A"));
  ASSERT_TRUE(f.verify(key_a().token(claims())));
  EXPECT_EQ(f.fetches, 1);
}

TEST(Jwt, MalformedHeadersAndMissingKid) {
  Fixture f;
  f.verify(key_a().token(claims()));  // fills the cache with exactly one key
  std::string good = key_a().token(claims());
  auto two_parts = good.substr(0, good.rfind('.'));
  EXPECT_TRUE(error_of(f.verify(two_parts)).starts_with("bad token header: ")) << error_of(f.verify(two_parts));
  EXPECT_TRUE(error_of(f.verify("!!!." + good.substr(good.find('.') + 1))).starts_with("bad token header: "));
  EXPECT_TRUE(error_of(f.verify(key_a().sign({{"alg", "none"}, {"kid", "key-a"}}, claims()))).starts_with("bad token header: "));
  EXPECT_TRUE(error_of(f.verify(key_a().sign({{"kid", "key-a"}}, claims()))).starts_with("bad token header: "));
  // The cache holds a single key, yet a token without a kid is refused rather than matched to it.
  EXPECT_EQ(error_of(f.verify(key_a().sign({{"alg", "RS256"}}, claims()))), "token has no `kid`");
}

TEST(Jwt, ClaimChecks) {
  struct Case {
    const char* name;
    json payload;
    const char* error;  // nullptr: accepted
  };
  // The exp rows pin a tolerance of about a minute: 59 s past the expiry still passes and 61 s
  // does not.
  const Case cases[] = {
      {"exp 59 s ago passes", claims({{"exp", kNow - 59}}), nullptr},
      {"exp 61 s ago fails", claims({{"exp", kNow - 61}}), "token rejected: token has expired"},
      {"no exp", [] { auto c = claims(); c.erase("exp"); return c; }(), "token rejected: missing required claim `exp`"},
      {"exp as text", claims({{"exp", "soon"}}), "token rejected: `exp` is not a number"},
      {"nbf in the future is not checked", claims({{"nbf", kNow + 3600}, {"iat", kNow + 3600}}), nullptr},
      {"issuer with trailing slash", claims({{"iss", std::string(kIssuer) + "/"}}), "token rejected: invalid issuer"},
      {"no issuer", [] { auto c = claims(); c.erase("iss"); return c; }(), "token rejected: missing required claim `iss`"},
      {"other audience", claims({{"aud", "other-client"}}), "token rejected: invalid audience"},
      {"audience in an array", claims({{"aud", json::array({"account", "nilvo-hub"})}}), nullptr},
      {"array without the audience", claims({{"aud", json::array({"account"})}}), "token rejected: invalid audience"},
      {"no audience", [] { auto c = claims(); c.erase("aud"); return c; }(), "token rejected: missing required claim `aud`"},
  };
  Fixture f;
  for (const auto& c : cases) {
    auto r = f.verify(key_a().token(c.payload));
    if (c.error) EXPECT_EQ(error_of(r), c.error) << c.name;
    else EXPECT_TRUE(r) << c.name << ": " << error_of(r);
  }
}

TEST(Jwt, NotBeforeIsCheckedOnlyWhenAsked) {
  Fixture f;
  // Set before the first verify(), which builds the verifier. The tolerance applies here as well:
  // nbf 61 s ahead fails, 59 s ahead passes.
  f.rules.check_not_before = true;
  EXPECT_EQ(error_of(f.verify(key_a().token(claims({{"nbf", kNow + 61}})))), "token rejected: token is not yet valid");
  EXPECT_TRUE(f.verify(key_a().token(claims({{"nbf", kNow + 59}}))));
}

TEST(Jwt, VerifierWithoutAudienceAcceptsNoToken) {
  Fixture f;
  // The token does carry an audience, so the refusal comes from the missing rule and not from the
  // claim.
  f.rules.audience.reset();
  EXPECT_EQ(error_of(f.verify(key_a().token(claims()))), "token rejected: no audience is configured");
}

TEST(Jwt, SignatureAndAlgorithmChecks) {
  Fixture f;
  // Signed by key b but naming key a.
  auto forged = key_b().sign({{"alg", "RS256"}, {"kid", "key-a"}}, claims());
  EXPECT_EQ(error_of(f.verify(forged)), "token rejected: invalid signature");
  // Payload changed after signing.
  auto good = key_a().token(claims());
  auto first = good.find('.'), last = good.rfind('.');
  // Keeps the header with its dot and, from the last dot on, the old signature; only the payload
  // in between is new.
  auto tampered = good.substr(0, first + 1) + MintKey::b64(claims({{"sub", "admin"}}).dump()) + good.substr(last);
  EXPECT_EQ(error_of(f.verify(tampered)), "token rejected: invalid signature");
  // HS256 with the cached key's kid.
  auto hs = key_a().sign({{"alg", "HS256"}, {"kid", "key-a"}}, claims());
  // The header parses, since HS256 is a known algorithm, so the refusal comes later than the one
  // for alg none.
  EXPECT_TRUE(error_of(f.verify(hs)).starts_with("token rejected: ")) << error_of(f.verify(hs));
}

TEST(Jwt, UnknownKidRefetchesAtMostOncePerInterval) {
  Fixture f;
  ASSERT_TRUE(f.verify(key_a().token(claims())));
  ASSERT_EQ(f.fetches, 1);
  // The issuer publishes key b; 30 s later a token with it is refused without a request.
  f.body = test::jwks_of(key_a(), key_b());
  f.advance(std::chrono::seconds(30));
  EXPECT_EQ(error_of(f.verify(key_b().token(claims()))), "no JWKS key for kid key-b");
  EXPECT_EQ(f.fetches, 1);
  // 60 s after the fetch the same token causes a new GET and passes.
  f.advance(std::chrono::seconds(30));
  // Exactly 60 s after the first fetch, 30 + 30, is already enough: the bound is inclusive.
  EXPECT_TRUE(f.verify(key_b().token(claims())));
  EXPECT_EQ(f.fetches, 2);
  // A kid that the set lacks: one GET per interval at most.
  f.advance(std::chrono::seconds(61));
  auto ghost = key_a().sign({{"alg", "RS256"}, {"kid", "ghost"}}, claims());
  EXPECT_EQ(error_of(f.verify(ghost)), "no JWKS key for kid ghost");
  // The first ghost lookup made the third fetch and began a new interval, so this one is answered
  // from the cache and the count stays at 3.
  EXPECT_EQ(error_of(f.verify(ghost)), "no JWKS key for kid ghost");
  EXPECT_EQ(f.fetches, 3);
}

TEST(Jwt, ConcurrentUnknownKidsCauseOneFetch) {
  Fixture f;
  // The delay suspends the first verification inside its fetch, so the second one starts while the
  // cache is still empty and has to share that result.
  f.fetch_delay = std::chrono::milliseconds(50);
  auto token = key_a().token(claims());
  auto r1 = asio::co_spawn(f.io, f.v().verify(token), asio::use_future);
  auto r2 = asio::co_spawn(f.io, f.v().verify(token), asio::use_future);
  f.io.run();
  EXPECT_TRUE(r1.get());
  EXPECT_TRUE(r2.get());
  EXPECT_EQ(f.fetches, 1);
}

TEST(Jwt, FetchFailuresKeepCacheAndDoNotStartTheInterval) {
  Fixture f;
  // The flag picks the error prefix: false gives the fetch text with the URL, true the parse text.
  f.fail = JwksFetchError{false, "Couldn't connect to server"};
  EXPECT_EQ(error_of(f.verify(key_a().token(claims()))),
            std::string("JWKS fetch (") + kUrl + "): Couldn't connect to server");
  f.fail = JwksFetchError{true, "Operation timed out"};
  EXPECT_EQ(error_of(f.verify(key_a().token(claims()))), "JWKS parse: Operation timed out");
  f.fail.reset();
  f.body = "<html><body>404 Not Found</body></html>";
  EXPECT_TRUE(error_of(f.verify(key_a().token(claims()))).starts_with("JWKS parse: expected value"));
  // An answer that doesn't parse isn't recorded as a fetch. The clock never moves in this test, so
  // the good answer below could not be requested if any failure had started the interval.
  EXPECT_FALSE(f.v().last_fetch());
  f.body = test::jwks_of(key_a());
  EXPECT_TRUE(f.verify(key_a().token(claims())));  // at once: failures start no interval
  EXPECT_EQ(f.fetches, 4);
}

TEST(Jwt, KeyDecoding) {
  EXPECT_TRUE(JwkKey::from_jwk(key_a().jwk()));
  auto no_n = key_a().jwk();
  no_n.erase("n");
  EXPECT_FALSE(JwkKey::from_jwk(no_n));
  auto bad_e = key_a().jwk();
  // Neither the plus sign nor the padding belongs to unpadded base64url.
  bad_e["e"] = "A+A=";
  EXPECT_FALSE(JwkKey::from_jwk(bad_e));
  // An EC key decodes without error but is marked as not RSA.
  auto ec = JwkKey::from_jwk({{"kty", "EC"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}});
  ASSERT_TRUE(ec);
  EXPECT_FALSE(ec->is_rsa());
  EXPECT_FALSE(JwkKey::from_jwk({{"kty", "XYZ"}}));

  Fixture f;
  auto bad = key_a().jwk();
  // A key with an empty modulus gets through the parsing of the set; the error appears only when a
  // token needs that key.
  bad["n"] = "";
  f.body = json{{"keys", {bad}}}.dump();
  EXPECT_TRUE(error_of(f.verify(key_a().token(claims()))).starts_with("decoding key: "));
}

TEST(Jwt, KeySetShape) {
  EXPECT_TRUE(parse_jwks(R"({"keys":[]})"));
  EXPECT_FALSE(parse_jwks(R"({"keys":{}})"));
  EXPECT_FALSE(parse_jwks(R"({"other":[]})"));
  // An entry without kty makes the whole set fail, while an empty list of keys is accepted.
  EXPECT_FALSE(parse_jwks(R"({"keys":[{"kid":"x"}]})"));
  EXPECT_FALSE(parse_jwks(R"([])"));
}

}  // namespace
}  // namespace nilvo::core
