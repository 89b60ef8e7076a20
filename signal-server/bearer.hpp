#pragma once
// The hub's check of the access tokens that the OpenID Connect issuer gives signed-in users.
//
// One `OidcBearerVerifier` is built at start-up and shared by every route and session (it is
// the hub's `BearerVerifier`). It checks RS256 signatures against the issuer's key set at
// `jwks_url` (fetched on demand, see core/jwt.hpp), `exp` with 60 s of leeway, `iss` exactly and
// `aud` (string or array); `nbf` and `iat` are not checked. A verifier without an audience
// accepts no token.
//
//   BearerConfig cfg{.issuer = auth.issuer, .jwks_url = auth.jwks_url, .audience = auth.audience,
//                    .required = auth.require_auth, .jwks_refresh = jwks_refresh_from_env()};
//   hub->verifier = OidcBearerVerifier::create(std::move(cfg));
//
// Key set refresh: besides the fetch caused by an unknown `kid`, the verifier refetches the
// key set in the background every `jwks_refresh` (NILVO_OIDC_JWKS_REFRESH, default 600 s, at
// least 60 s, 0 = off), so that a key the issuer withdrew stops being trusted within that time
// even when no token names a new key. The refresh task starts with the first verification, on
// that caller's executor, and ends when the verifier is gone; a failed refresh keeps the cached
// keys and is logged as "nilvo-signal: JWKS refresh: <error>".
//
// Key set address: `jwks_url` when set, else the `jwks_uri` of the issuer's discovery document
// (<issuer>/.well-known/openid-configuration), read at the first key fetch and again after a
// fetch from it failed. A key fetch that fails while verifying a token is logged once, as
// "nilvo-signal: cannot fetch the issuer's signing keys: <error> ...", until a fetch succeeds.
//
// Callers decide what a failure means; a result with an empty subject is valid here and must
// be refused by callers that need a user ("token has no subject").

#include "core/jwt.hpp"
#include "net/http_client.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::signal_server {

inline constexpr std::chrono::seconds kDefaultJwksRefresh{600};

struct BearerConfig {
  std::string issuer;                   // no trailing '/'
  std::string jwks_url;                 // empty: the `jwks_uri` of the issuer's discovery document
  std::optional<std::string> audience;  // none: every token is refused
  bool required = false;                // NILVO_REQUIRE_AUTH: callers demand a token
  std::chrono::seconds jwks_refresh = kDefaultJwksRefresh;  // 0: no background refresh
};


// The claims of a token's payload: `sub` (empty when absent), `preferred_username` and `plan`
// (none when absent or null). A member of another JSON type fails with a short reason.
std::expected<TokenClaims, std::string> read_token_claims(const nlohmann::json& payload);

class OidcBearerVerifier final : public BearerVerifier,
                                 public std::enable_shared_from_this<OidcBearerVerifier> {
 public:
  static std::shared_ptr<OidcBearerVerifier> create(BearerConfig config,
                                                    std::shared_ptr<net::HttpClient> http = net::make_curl_http_client(),
                                                    core::JwtClocks clocks = {});

  bool require_auth() const override { return config_.required; }
  // verify_bearer_token(*this, token).
  boost::asio::awaitable<std::expected<TokenClaims, std::string>> verify(std::string token) override;

  const BearerConfig& config() const { return config_; }
  core::JwtVerifier& jwt() { return jwt_; }
  const core::JwtVerifier& jwt() const { return jwt_; }

  struct Private;  // construction goes through create()
  OidcBearerVerifier(Private, BearerConfig config, std::shared_ptr<net::HttpClient> http, core::JwtClocks clocks);

 private:
  void start_background_refresh(const boost::asio::any_io_executor& ex);

  const BearerConfig config_;
  std::shared_ptr<net::HttpClient> http_;
  core::JwtVerifier jwt_;
  std::atomic<bool> refresh_started_{false};
  std::mutex failure_lock_;
  bool outage_logged_ = false;  // a failed key fetch was logged; the last good fetch then:
  std::optional<std::chrono::steady_clock::time_point> fetch_before_outage_;
};

// <issuer>/.well-known/openid-configuration
std::string oidc_discovery_url(std::string_view issuer);

// The token (without "Bearer ") -> its claims, or one of the texts of core/jwt.hpp.
boost::asio::awaitable<std::expected<TokenClaims, std::string>> verify_bearer_token(OidcBearerVerifier& verifier,
                                                                                   std::string token);

// A copy of the cached key with exactly this `kid`, or none.
std::optional<nlohmann::json> find_cached_jwk(const OidcBearerVerifier& verifier, std::string_view kid);

}  // namespace nilvo::signal_server
