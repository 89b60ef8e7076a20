/*
 * Checks bearer tokens against the issuer's signing keys and turns an accepted token's payload
 * into TokenClaims. A token goes from verify through verify_bearer_token to the JWT verifier, and
 * the payload that comes back through read_token_claims. The keys come from jwks_fetch, which uses
 * the configured address or one learned by discovery. The first verify also starts refresh_loop,
 * which shares the JWT verifier and its last fetch time with the token checks and holds the object
 * only weakly between rounds.
 */
#include "signal-server/bearer.hpp"

#include "core/env.hpp"
#include "runtime/timer.hpp"
#include "signal-server/hub_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace nilvo::signal_server {

namespace asio = boost::asio;

// The constructor takes this tag, and the tag is complete only here, so objects come from create
// and are owned by a shared_ptr, which weak_from_this needs.
struct OidcBearerVerifier::Private {};

// A missing `sub` is accepted and leaves the field at its default, but a null one is refused; for
// the other two claims null counts as absent. So {"sub":"a","plan":null} gives the subject a and
// no plan, while {"sub":null} is an error.
std::expected<TokenClaims, std::string> read_token_claims(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::unexpected(std::string("payload is not a JSON object"));
  TokenClaims claims;
  if (auto it = payload.find("sub"); it != payload.end()) {
    if (!it->is_string()) return std::unexpected(std::string("`sub` is not a string"));
    claims.sub = it->get<std::string>();
  }
  // False means a value of the wrong type; when the claim is absent or null, `out` stays untouched
  // and the result is true.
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

// The HTTP status is not judged here: a 404 comes back as a reply, and each caller decides what it
// means.
asio::awaitable<std::expected<net::HttpClientResponse, net::HttpClientError>> get_json(
    const std::shared_ptr<net::HttpClient>& http, std::string url) {
  net::HttpClientRequest req;
  req.url = std::move(url);
  req.headers.emplace_back("Accept", "application/json");
  net::HttpClientOptions opt;
  opt.timeout = core::JWKS_FETCH_TIMEOUT;
  opt.connect_timeout = core::JWKS_FETCH_TIMEOUT;
  opt.max_body = core::kJwksMaxBody;
  // Awaitables are named: GCC 12 destroys temporaries inside a co_await operand twice.
  auto fetching = net::async_fetch(http, std::move(req), std::move(opt));
  co_return co_await std::move(fetching);
}

// The `jwks_uri` of the discovery document at `url`, or why there is none.
asio::awaitable<std::expected<std::string, std::string>> discover_jwks_uri(const std::shared_ptr<net::HttpClient>& http,
                                                                          const std::string& url) {
  auto getting = get_json(http, url);
  auto reply = co_await std::move(getting);
  if (!reply) co_return std::unexpected("discovery: " + reply.error().text);
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(fmt::format("discovery: HTTP {}", reply->status));
  // With exceptions off, a body that is not JSON parses to a discarded value, which is_object
  // refuses along with arrays and scalars.
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (!doc.is_object()) co_return std::unexpected(std::string("discovery: the document is not a JSON object"));
  auto it = doc.find("jwks_uri");
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    co_return std::unexpected(std::string("discovery: the document has no jwks_uri"));
  co_return it->get<std::string>();
}

// The key set's fetch: from `url`, or, when it is empty, from the `jwks_uri` of the discovery
// document at `discovery` (kept until a fetch from it fails). Fetches are serialised by the
// verifier's refresh lock.
core::JwksFetch jwks_fetch(std::shared_ptr<net::HttpClient> http, std::string url, std::string discovery) {
  // Held through a shared_ptr so that the closure, whose captures are const, can change it, and so
  // that copies of the closure share one address.
  auto discovered = std::make_shared<std::string>();
  return [http = std::move(http), url = std::move(url), discovery = std::move(discovery),
          discovered]() -> asio::awaitable<std::expected<std::string, core::JwksFetchError>> {
    std::string from = url;
    if (from.empty()) {
      if (discovered->empty()) {
        auto finding = discover_jwks_uri(http, discovery);
        auto found = co_await std::move(finding);
        if (!found) co_return std::unexpected(core::JwksFetchError{false, std::move(found.error())});
        *discovered = std::move(*found);
      }
      from = *discovered;
    }
    auto getting = get_json(http, from);
    auto reply = co_await std::move(getting);
    if (!reply) {
      // The error's flag tells a failure while reading the body from an earlier one; a failed
      // discovery passes false.
      bool body = reply.error().stage == net::HttpClientError::Stage::Body;
      if (url.empty()) {
        // Forgetting the address makes the next fetch run discovery again, so an issuer that moved
        // its key set is followed. `from` is a copy and still names the failed address in the
        // error.
        discovered->clear();
        co_return std::unexpected(core::JwksFetchError{body, from + ": " + reply.error().text});
      }
      co_return std::unexpected(core::JwksFetchError{body, std::move(reply.error().text)});
    }
    // The body is handed on whatever the status; a status outside 200-299 only drops a discovered
    // address.
    if (url.empty() && (reply->status < 200 || reply->status > 299)) discovered->clear();
    co_return std::move(reply->body);
  };
}

// Refetches the key set every `every` after the last successful fetch; after a failure it
// waits the refetch interval before trying again. Ends when the verifier is gone.
asio::awaitable<void> refresh_loop(std::weak_ptr<OidcBearerVerifier> weak, std::chrono::seconds every) {
  using Clock = std::chrono::steady_clock;
  runtime::Timer timer(co_await asio::this_coro::executor);
  std::optional<Clock::time_point> failed_at;
  for (;;) {
    Clock::time_point due;
    {
      // The strong reference ends with this block, so the wait below does not keep the verifier
      // alive.
      auto self = weak.lock();
      if (!self) co_return;
      auto last = self->jwt().last_fetch();
      due = last ? *last + every : runtime::now() + every;
      // A failure leaves the last fetch time old and `due` in the past; without this bound the
      // loop would retry with no pause.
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
    // With `every` at 600 s and a fetch at 100, the timer fires at 700. If a token check fetched
    // at 650, only 50 s have passed, and the next round waits until 1250.
    if (last && runtime::now() - *last < every) continue;  // fetched meanwhile
    auto refreshing = self->jwt().refresh_keys();
    auto refreshed = co_await std::move(refreshing);
    if (refreshed) {
      failed_at.reset();
    } else {
      failed_at = runtime::now();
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

// The initialisers of jwt_ read config_ and http_, because the parameters are already moved from;
// both members must therefore be declared before jwt_.
OidcBearerVerifier::OidcBearerVerifier(Private, BearerConfig config, std::shared_ptr<net::HttpClient> http,
                                       core::JwtClocks clocks)
    : config_(std::move(config)),
      http_(std::move(http)),
      jwt_(core::JwtRules{config_.issuer, config_.audience},
           config_.jwks_url.empty() ? oidc_discovery_url(config_.issuer) : config_.jwks_url,
           jwks_fetch(http_, config_.jwks_url, oidc_discovery_url(config_.issuer)), std::move(clocks)) {}

std::string oidc_discovery_url(std::string_view issuer) {
  return std::string(issuer) + "/.well-known/openid-configuration";
}

void OidcBearerVerifier::start_background_refresh(const asio::any_io_executor& ex) {
  // The interval is tested first, so a zero or negative one starts nothing and leaves the flag
  // unset. The exchange lets one caller through when several tokens arrive together.
  if (config_.jwks_refresh.count() <= 0 || refresh_started_.exchange(true)) return;
  asio::co_spawn(ex, refresh_loop(weak_from_this(), config_.jwks_refresh), asio::detached);
}

// An outage is recognised by the start of the error text, so verify_bearer_token must pass the JWT
// verifier's errors on unchanged, and a change to those texts must be made here too.
asio::awaitable<std::expected<TokenClaims, std::string>> OidcBearerVerifier::verify(std::string token) {
  start_background_refresh(co_await asio::this_coro::executor);
  auto verifying = verify_bearer_token(*this, std::move(token));
  auto verified = co_await std::move(verifying);
  // Without the keys every signed-in client is refused: the operator hears why, once per outage.
  const bool fetch_failed =
      !verified && (verified.error().starts_with("JWKS fetch (") || verified.error().starts_with("JWKS parse: "));
  bool log = false;
  {
    // Guards the two outage fields against concurrent checks; nothing is awaited while it is held,
    // and the log is written after its release.
    std::lock_guard lock(failure_lock_);
    const auto last = jwt_.last_fetch();
    // A fetch that succeeded after the logged failure ends that outage.
    if (outage_logged_ && last != fetch_before_outage_) outage_logged_ = false;
    if (fetch_failed && !outage_logged_) {
      outage_logged_ = true;
      // The last success marks the outage. With a fetch at 100, failures at 200 and 210 log once;
      // after a success at 300, a failure at 400 finds 300 instead of 100 and logs again.
      fetch_before_outage_ = last;
      log = true;
    }
  }
  if (log) {
    hub_log(runtime::EventLevel::error, "nilvo-signal: cannot fetch the issuer's signing keys: " + verified.error() +
                                            " (every signed-in client is refused until a fetch succeeds)");
  }
  co_return verified;
}

// Holds the verifier by reference across the wait, so the caller must keep it alive until the
// result is there.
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
