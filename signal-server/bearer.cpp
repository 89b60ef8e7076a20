#include "signal-server/bearer.hpp"

#include "core/env.hpp"
#include "signal-server/hub_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>

namespace nilvo::signal_server {

namespace asio = boost::asio;

struct OidcBearerVerifier::Private {};

std::expected<TokenClaims, std::string> read_token_claims(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::unexpected(std::string("payload is not a JSON object"));
  TokenClaims claims;
  if (auto it = payload.find("sub"); it != payload.end()) {
    if (!it->is_string()) return std::unexpected(std::string("`sub` is not a string"));
    claims.sub = it->get<std::string>();
  }
  auto optional_text = [&](const char* name, std::optional<std::string>& out) -> bool {
    auto it = payload.find(name);
    if (it == payload.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!optional_text("preferred_username", claims.preferred_username))
    return std::unexpected(std::string("`preferred_username` is not a string"));
  if (!optional_text("plan", claims.plan)) return std::unexpected(std::string("`plan` is not a string"));
  return claims;
}

namespace {

core::JwksFetch jwks_fetch(std::shared_ptr<net::HttpClient> http, std::string url) {
  return [http = std::move(http), url = std::move(url)]()
             -> asio::awaitable<std::expected<std::string, core::JwksFetchError>> {
    net::HttpClientRequest req;
    req.url = url;
    req.headers.emplace_back("Accept", "application/json");
    net::HttpClientOptions opt;
    opt.timeout = core::JWKS_FETCH_TIMEOUT;
    opt.connect_timeout = core::JWKS_FETCH_TIMEOUT;
    opt.max_body = core::kJwksMaxBody;
    // Awaitables are named: GCC 12 destroys temporaries inside a co_await operand twice.
    auto fetching = net::async_fetch(http, std::move(req), std::move(opt));
    auto reply = co_await std::move(fetching);
    if (!reply) {
      bool body = reply.error().stage == net::HttpClientError::Stage::Body;
      co_return std::unexpected(core::JwksFetchError{body, std::move(reply.error().text)});
    }
    co_return std::move(reply->body);
  };
}

// Refetches the key set every `every` after the last successful fetch; after a failure it
// waits the refetch interval before trying again. Ends when the verifier is gone.
asio::awaitable<void> refresh_loop(std::weak_ptr<OidcBearerVerifier> weak, std::chrono::seconds every) {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<Clock::time_point> failed_at;
  for (;;) {
    Clock::time_point due;
    {
      auto self = weak.lock();
      if (!self) co_return;
      auto last = self->jwt().last_fetch();
      due = last ? *last + every : Clock::now() + every;
      if (failed_at) due = std::max(due, *failed_at + core::JWKS_REFETCH_INTERVAL);
    }
    timer.expires_at(due);
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto waiting = timer.async_wait(token);
    co_await std::move(waiting);
    if (ec) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    auto last = self->jwt().last_fetch();
    if (last && Clock::now() - *last < every) continue;  // fetched meanwhile
    auto refreshing = self->jwt().refresh_keys();
    auto refreshed = co_await std::move(refreshing);
    if (refreshed) {
      failed_at.reset();
    } else {
      failed_at = Clock::now();
      hub_log(runtime::EventLevel::warning, "nilvo-signal: JWKS refresh: " + refreshed.error());
    }
  }
}

}  // namespace

std::shared_ptr<OidcBearerVerifier> OidcBearerVerifier::create(BearerConfig config,
                                                               std::shared_ptr<net::HttpClient> http,
                                                               core::JwtClocks clocks) {
  return std::make_shared<OidcBearerVerifier>(Private{}, std::move(config), std::move(http), std::move(clocks));
}

OidcBearerVerifier::OidcBearerVerifier(Private, BearerConfig config, std::shared_ptr<net::HttpClient> http,
                                       core::JwtClocks clocks)
    : config_(std::move(config)),
      http_(std::move(http)),
      jwt_(core::JwtRules{config_.issuer, config_.audience}, config_.jwks_url, jwks_fetch(http_, config_.jwks_url),
           std::move(clocks)) {}

void OidcBearerVerifier::start_background_refresh(const asio::any_io_executor& ex) {
  if (config_.jwks_refresh.count() <= 0 || refresh_started_.exchange(true)) return;
  asio::co_spawn(ex, refresh_loop(weak_from_this(), config_.jwks_refresh), asio::detached);
}

asio::awaitable<std::expected<TokenClaims, std::string>> OidcBearerVerifier::verify(std::string token) {
  start_background_refresh(co_await asio::this_coro::executor);
  auto verifying = verify_bearer_token(*this, std::move(token));
  co_return co_await std::move(verifying);
}

asio::awaitable<std::expected<TokenClaims, std::string>> verify_bearer_token(OidcBearerVerifier& verifier,
                                                                            std::string token) {
  auto verifying = verifier.jwt().verify(std::move(token));
  auto payload = co_await std::move(verifying);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto claims = read_token_claims(*payload);
  if (!claims) co_return std::unexpected("token rejected: " + claims.error());
  co_return std::move(*claims);
}

std::optional<nlohmann::json> find_cached_jwk(const OidcBearerVerifier& verifier, std::string_view kid) {
  return verifier.jwt().find_cached_jwk(kid);
}

}  // namespace nilvo::signal_server
