// The sign-in client's readers and writers: discovery, token answers, OAuth error bodies, the
// device authorization answer, ID-token claims, the stored record, the form encoding, PKCE and
// the authorization URL.

#include "auth/claims.hpp"
#include "auth/oidc.hpp"
#include "auth/signin.hpp"
#include "auth/settings.hpp"
#include "auth/token_store.hpp"
#include "core/crypto.hpp"
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nilvo::auth {
namespace {

// The first and last segments are fixed and only the payload varies, so these tokens carry no real
// signature and serve just for reading claims.
std::string jwt(std::string_view payload) {
  return "eyJhbGciOiJSUzI1NiJ9." + core::base64url_encode(core::as_bytes(payload)) + ".c2ln";
}

TEST(OidcConfig, EnvironmentAndDefaults) {
  struct Case {
    const char* issuer;
    const char* client;
    std::string want_issuer;
    std::string want_client;
  };
  // A null pointer stands for an unset variable and "" for one set to nothing. The rows show that
  // trailing slashes are cut from the issuer, that a blank issuer or empty client falls back to
  // its default, and that spaces around a non-blank issuer are kept.
  const Case cases[] = {
      {nullptr, nullptr, std::string(kDefaultIssuer), "nilvo-native"},
      {"http://127.0.0.1:9/realms/x///", "", "http://127.0.0.1:9/realms/x", "nilvo-native"},
      {"   ", "cli", std::string(kDefaultIssuer), "cli"},
      {" http://h/r ", nullptr, " http://h/r ", "nilvo-native"},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed for every row, so no value leaks in from the row before.
    if (c.issuer) setenv("NILVO_OIDC_ISSUER", c.issuer, 1); else unsetenv("NILVO_OIDC_ISSUER");
    if (c.client) setenv("NILVO_OIDC_CLIENT_ID", c.client, 1); else unsetenv("NILVO_OIDC_CLIENT_ID");
    const auto config = oidc_config();
    EXPECT_EQ(config.issuer, c.want_issuer);
    EXPECT_EQ(config.client_id, c.want_client);
  }
  // The environment belongs to the whole process, so later tests would otherwise see the last
  // row's values.
  unsetenv("NILVO_OIDC_ISSUER");
  unsetenv("NILVO_OIDC_CLIENT_ID");
}

TEST(Decoders, DiscoveryDocument) {
  auto full = parse_discovery(
      R"({"issuer":"x","authorization_endpoint":"https://a","token_endpoint":"https://t","device_authorization_endpoint":"https://d","jwks_uri":"j"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->device_authorization_endpoint, "https://d");
  // An explicit null counts as absent. That is the state in which login_device reports that the
  // realm has no device endpoint.
  auto null_device = parse_discovery(R"({"authorization_endpoint":"a","token_endpoint":"t","device_authorization_endpoint":null})");
  ASSERT_TRUE(null_device);
  EXPECT_FALSE(null_device->device_authorization_endpoint);
  // The refused inputs are a missing or null required field, a repeated key, a value of the wrong
  // type, text that is not JSON, and an array in place of an object.
  for (const char* bad : {R"({"token_endpoint":"t"})", R"({"authorization_endpoint":"a","token_endpoint":null})",
                          R"({"authorization_endpoint":"a","token_endpoint":"t","token_endpoint":"t"})",
                          R"({"authorization_endpoint":1,"token_endpoint":"t"})", "not json", R"(["a","t"])"}) {
    EXPECT_FALSE(parse_discovery(bad)) << bad;
  }
}

TEST(Decoders, TokenAnswer) {
  auto minimal = parse_token_response(R"({"access_token":"A","token_type":"Bearer"})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->refresh_token || minimal->id_token || minimal->expires_in);
  // Fields may come in any order, and a null id_token reads as none.
  auto full = parse_token_response(R"({"expires_in":300,"refresh_token":"R","id_token":null,"access_token":"A"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->expires_in, 300u);
  EXPECT_EQ(full->refresh_token, "R");
  EXPECT_FALSE(full->id_token);
  // The lifetime must be a whole, non-negative number, so 300.5 and -1 fail the entire answer
  // instead of being rounded or dropped. A repeated access_token is refused too, so there is never
  // a choice between "A" and "B".
  for (const char* bad : {R"({"access_token":"A","expires_in":300.5})", R"({"access_token":"A","expires_in":-1})",
                          R"({"access_token":null})", R"({"refresh_token":"R"})", R"({"access_token":"A","access_token":"B"})",
                          "", "<html>"}) {
    EXPECT_FALSE(parse_token_response(bad)) << bad;
  }
}

TEST(Decoders, OAuthErrorBody) {
  // Code and description are joined with ": ", the separator at which the device sign-in cuts to
  // get the bare code back. Whitespace around the object is accepted.
  EXPECT_EQ(token_error_body(R"( {"error":"invalid_grant","error_description":"Token is not active"} )"),
            "invalid_grant: Token is not active");
  // An empty or null description leaves the code alone, with no trailing colon.
  EXPECT_EQ(token_error_body(R"({"error":"invalid_grant","error_description":""})"), "invalid_grant");
  EXPECT_EQ(token_error_body(R"({"error":"invalid_grant","error_description":null,"x":1})"), "invalid_grant");
  // No value here means the body is not an OAuth error: HTML, an error that is not a string, or
  // text after the object.
  EXPECT_FALSE(token_error_body("<html>401</html>"));
  EXPECT_FALSE(token_error_body(R"({"error":5})"));
  EXPECT_FALSE(token_error_body(R"({"error":"a"} x)"));
}

TEST(Decoders, DeviceAuthorizationAnswer) {
  // The null interval must read as absent and not as 0, since login_device waits 5 seconds for the
  // first and 1 for the second.
  auto d = parse_device_auth(
      R"({"device_code":"D","user_code":"U","verification_uri":"https://v","interval":null,"expires_in":10})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->interval);
  EXPECT_EQ(d->expires_in, 10u);
  EXPECT_FALSE(parse_device_auth(R"({"device_code":"D","user_code":"U"})"));
  EXPECT_FALSE(parse_device_auth(R"({"device_code":"D","user_code":"U","verification_uri":"v","interval":-5})"));
}

TEST(Claims, DecodeOneToken) {
  struct Case {
    std::string token;
    bool readable;
    std::string subject, username;
    std::optional<std::string> plan;
  };
  // The username comes from preferred_username, then email, then sub. An empty preferred_username
  // is passed over, but an empty email is taken, so that row expects "" and not "s". For a plan
  // array the first string decides: [1,"premium"] gives "premium", while ["","premium"] gives none
  // because that first string is empty. A token of two segments is still readable.
  const Case cases[] = {
      {jwt(R"({"sub":"s1","preferred_username":"ann","plan":"premium"})"), true, "s1", "ann", "premium"},
      {"h." + core::base64url_encode(core::as_bytes(std::string_view(R"({"sub":"s"})"))), true, "s", "s", {}},
      {jwt(R"({"preferred_username":"","email":"a@x"})"), true, "", "a@x", {}},
      {jwt(R"({"sub":"s","email":""})"), true, "s", "", {}},
      {jwt(R"({"sub":"s","plan":["basic","premium"]})"), true, "s", "s", "basic"},
      {jwt(R"({"sub":"s","plan":[1,"premium"]})"), true, "s", "s", "premium"},
      {jwt(R"({"sub":"s","plan":["","premium"]})"), true, "s", "s", {}},
      {jwt(R"({"sub":"s","plan":{"a":1}})"), true, "s", "s", {}},
      {jwt(R"({"sub":"s","plan":""})"), true, "s", "s", {}},
      {jwt(R"({"sub":null})"), false, "", "", {}},
      {"h.eyJzdWIiOiJzIn0=.x", false, "", "", {}},  // padding
      {"h.eyJz+WIiOiJzIn0.x", false, "", "", {}},   // "+" is not base64url
      {"opaque", false, "", "", {}},
      {jwt(R"({"sub":"s","sub":"t"})"), false, "", "", {}},
  };
  for (const auto& c : cases) {
    auto info = decode_id_token(c.token);
    ASSERT_EQ(info.has_value(), c.readable) << c.token;
    // Unreadable tokens have no claims to compare, and info must not be dereferenced for them.
    if (!info) continue;
    EXPECT_EQ(info->subject, c.subject) << c.token;
    EXPECT_EQ(info->username, c.username) << c.token;
    EXPECT_EQ(info->plan, c.plan) << c.token;
  }
}

TEST(Claims, AccessTokenDecidesAndIdTokenFillsGaps) {
  TokenResponse r;
  // Both tokens name a subject and a username, and the access token's win. It has no email or
  // plan, so those two come from the ID token although its subject differs.
  r.access_token = jwt(R"({"sub":"s1","preferred_username":"ann"})");
  r.id_token = jwt(R"({"sub":"other","preferred_username":"bob","email":"a@x","picture":"p","plan":"max"})");
  auto a = account_from_tokens(r);
  EXPECT_EQ(a.subject, "s1");
  EXPECT_EQ(a.username, "ann");
  EXPECT_EQ(a.email, "a@x");
  EXPECT_EQ(a.plan, "max");
  // An access token that cannot be read contributes nothing, so the subject now comes from the ID
  // token.
  r.access_token = "opaque";
  EXPECT_EQ(account_from_tokens(r).subject, "other");
  // With neither token readable an account is still returned, with an empty subject and a
  // placeholder username.
  r.id_token = "garbage";
  a = account_from_tokens(r);
  EXPECT_EQ(a.subject, "");
  EXPECT_EQ(a.username, "(unknown)");
}

TEST(StoredRecord, WrittenInOrderReadLeniently) {
  // The two nullopt fields must appear as null, not be left out, and the control character in
  // picture must come out as an escape. The comparison is on exact text, so it also pins the field
  // order.
  Stored s{"R", "sub", "ann", std::nullopt, "p\x01", std::nullopt, "https://i", "c"};
  EXPECT_EQ(write_stored(s),
            R"({"refresh_token":"R","subject":"sub","username":"ann","email":null,"picture":"p\u0001","plan":null,"issuer":"https://i","client_id":"c"})");
  // Reading is looser than writing: another field order, an unknown "x", surrounding spaces and
  // missing optional fields are all accepted.
  auto back = read_stored(" {\"client_id\":\"c\", \"issuer\":\"i\",\"x\":[1],\"username\":\"u\",\"subject\":\"s\",\"refresh_token\":\"R\"} ");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->email);
  auto missing = read_stored(R"({"refresh_token":"R","subject":"s","username":"u","client_id":"c"})");
  ASSERT_FALSE(missing);
  // The message has to name the missing field, so the test looks for "issuer" and leaves the rest
  // of the wording free.
  EXPECT_NE(missing.error().find("issuer"), std::string::npos);
  // One character after a complete record is enough to make the read fail.
  EXPECT_FALSE(read_stored(write_stored(s) + "x"));
}

TEST(Encoding, FormStatusAndPkce) {
  // The "&" and "=" inside a value become %26 and %3D, so they cannot be taken for separators. The
  // two-byte letter gives two escapes, and "~" is escaped while "*" is not, as form encoding
  // differs here from ordinary URL escaping.
  EXPECT_EQ(encode_form({{"a b", "x&y=z"}, {"u", "\xC3\xA9*-._~"}}), "a+b=x%26y%3Dz&u=%C3%A9*-._%7E");
  EXPECT_EQ(encode_form({}), "");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(799), "799 <unknown status code>");
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto v1 = random_b64_32();
  auto v2 = random_b64_32();
  ASSERT_TRUE(v1 && v2);
  // 32 bytes are 256 bits; at 6 bits a character that takes 42 full characters and one partial, so
  // 43 without padding.
  EXPECT_EQ(v1->size(), 43u);
  EXPECT_NE(*v1, *v2);
  EXPECT_EQ(v1->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // The later "a" replaces the first, "c" without "=" has an empty value, and "%ZZ" and the lone
  // "%" stay literal because no two hex digits follow.
  auto decoded = decode_form("a=1&a=2&b=x+y%21&c&%ZZ=%");
  EXPECT_EQ(decoded["a"], "2");
  EXPECT_EQ(decoded["b"], "x y!");
  EXPECT_EQ(decoded["c"], "");
  EXPECT_EQ(decoded["%ZZ"], "%");
}

TEST(Encoding, AuthorizationUrlParameterOrder) {
  AuthorizationRequest r{"nilvo-native", "http://127.0.0.1:5/callback", "st", "ch", std::nullopt, false};
  auto plain = authorization_url("https://id/auth", r);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "https://id/auth?response_type=code&client_id=nilvo-native&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
            "&scope=openid+profile+email+offline_access&state=st&code_challenge=ch&code_challenge_method=S256"
            "&prompt=select_account");
  r.google_hint = true;
  // The endpoint already has a query here, so the parameters must be joined to it with "&" and not
  // a second "?". The identity provider hint goes after the prompt.
  EXPECT_TRUE(authorization_url("https://id/auth?x=1", r)->ends_with("&prompt=select_account&kc_idp_hint=google"));
  EXPECT_TRUE(authorization_url("https://id/auth?x=1", r)->starts_with("https://id/auth?x=1&response_type"));
  // An account action removes the prompt parameter and adds kc_action at the very end, after the
  // hint that is still set from above.
  r.account_action = std::string(kTotpAction);
  auto action = authorization_url("https://id/auth", r);
  EXPECT_EQ(action->find("prompt="), std::string::npos);
  EXPECT_TRUE(action->ends_with("&kc_idp_hint=google&kc_action=CONFIGURE_TOTP"));
  EXPECT_FALSE(authorization_url("not a url", r));
}

TEST(Encoding, PlainHttpOnlyOnLoopback) {
  for (const char* ok : {"https://id.example/realm", "http://127.0.0.1:8080/x", "http://127.9.9.9/", "http://[::1]:5/",
                         "http://localhost/r"}) {
    EXPECT_TRUE(plain_http_allowed(ok)) << ok;
  }
  for (const char* refused : {"http://id.example/realm", "http://10.0.0.1/", "http://[2001:db8::1]/"}) {
    EXPECT_FALSE(plain_http_allowed(refused)) << refused;
  }
}

TEST(Encoding, DonePage) {
  // The whole page is compared as text, so a change to markup or style must be made here too. The
  // heading appears twice, as title and as h2.
  EXPECT_EQ(signin_done_page("H", "M"),
            "<!doctype html><meta charset=utf-8><title>H</title><body "
            "style=\"font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;text-align:center\"><h2>H</h2><p>M</p></body>");
}

// The cached access token lives until 30 s before the server's expiry (270 s without one), in
// virtual time.
TEST(AccessTokenCache, ExpiresOnTheClock) {
  using namespace std::chrono_literals;
  runtime::VirtualClock clock;
  // While this scope lives the cache reads the virtual clock, so advance replaces real waiting.
  runtime::ClockScope on_clock(clock);
  struct Case {
    std::optional<std::uint64_t> expires_in;
    std::chrono::seconds lives;
  };
  // The expected life is expires_in less 30: 3600 gives 3570. For 30 nothing is left, and 10 must
  // also come out as 0, where a plain unsigned subtraction would wrap to a huge lifetime.
  for (const Case c : {Case{3600, 3570s}, Case{std::nullopt, 270s}, Case{30, 0s}, Case{10, 0s}}) {
    cache_access_token("T", c.expires_in);
    // Rows with no lifetime skip the stepping, since 0s - 1s would move the clock backwards. The
    // others check one second before the end and then exactly at it, where the token must already
    // be gone.
    if (c.lives > 0s) {
      clock.advance(c.lives - 1s);
      EXPECT_EQ(cached_access_token(), std::optional<std::string>("T")) << c.lives.count();
      clock.advance(1s);
    }
    EXPECT_EQ(cached_access_token(), std::nullopt) << c.lives.count();
  }
  // The cache outlives this test, so it is emptied for whatever runs next.
  clear_access_token_cache();
}

// The account's display line, as every front end shows it.
TEST(AccountDisplayName, EmailOnlyWhenItAddsSomething) {
  // An email equal to the name, empty or absent leaves the name alone; only a different address is
  // added in angle brackets.
  EXPECT_EQ(account_display_name("ana", std::string("ana")), "ana");
  EXPECT_EQ(account_display_name("ana", std::string("")), "ana");
  EXPECT_EQ(account_display_name("ana", std::nullopt), "ana");
  EXPECT_EQ(account_display_name("ana", std::string("ana@example.org")), "ana <ana@example.org>");
}

}  // namespace
}  // namespace nilvo::auth
