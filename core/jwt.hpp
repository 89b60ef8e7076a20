#pragma once
// JSON Web Tokens signed with RS256 and checked against an issuer's JSON Web Key Set.
//
// `JwtVerifier` holds the rules (issuer, audience, leeway), the key cache and the fetch of the
// key set; `verify` gives the token's payload object or one error text:
//
//   bad token header: <reason>      token has no `kid`        no JWKS key for kid <kid>
//   JWKS fetch (<url>): <error>     JWKS parse: <error>       decoding key: <reason>
//   token rejected: <reason>
//
// Keys are found by `kid`. A `kid` missing from the cache makes one fetch of the key set, at
// most once per `JWKS_REFETCH_INTERVAL` after a successful fetch (a failed fetch does not start
// the interval); fetches run one at a time and a task that waited looks in the cache again
// first, so a burst of tokens with a new `kid` causes one fetch. `refresh_keys` fetches
// unconditionally, for owners that refresh the set in the background.
//
// The fetch itself is a callable (the HTTP client lives above this module). Clocks are
// injectable for tests.

#include "runtime/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::core {

inline constexpr std::int64_t TOKEN_LEEWAY = 60;                       // allowance on `exp`
inline constexpr std::chrono::seconds JWKS_REFETCH_INTERVAL{60};       // see above
inline constexpr std::chrono::seconds JWKS_FETCH_TIMEOUT{10};          // whole key-set request
inline constexpr std::size_t kJwksMaxBody = 1024 * 1024;               // bytes

// --- building blocks ------------------------------------------------------------------------

// A compact token split at its last two '.'; the header decoded (an object naming a known
// `alg`). The error is the reason that follows "bad token header: ".
struct JwtParts {
  nlohmann::json header;
  std::string alg;
  std::optional<std::string> kid;
  std::string signing_input;  // "<header>.<payload>" as written
  std::string payload_b64;
  std::string signature_b64;
};
std::expected<JwtParts, std::string> split_jwt(std::string_view token);

// A verification key built from one JSON Web Key. RSA keys (`n`, `e`) become usable keys;
// the other known key types ("EC", "OKP", "oct") are kept as a type name only, since no
// algorithm accepted here uses them. The error is the reason after "decoding key: ".
class JwkKey {
 public:
  const std::string& kty() const { return kty_; }
  bool is_rsa() const { return rsa_ != nullptr; }
  // RSASSA-PKCS1-v1_5 with SHA-256 over `input`.
  bool verify_rs256(std::string_view input, std::string_view signature) const;

  static std::expected<JwkKey, std::string> from_jwk(const nlohmann::json& jwk);

 private:
  std::string kty_;
  std::shared_ptr<void> rsa_;  // EVP_PKEY
};

struct JwtRules {
  std::string issuer;                   // `iss` must equal it exactly
  std::optional<std::string> audience;  // `aud` must contain it; none: every token fails
  std::int64_t leeway_secs = TOKEN_LEEWAY;
  bool check_not_before = false;        // `nbf` (with the leeway) when set
};

// Algorithm, signature, `exp`, (`nbf`), `iss`, `aud`, in this order; gives the payload object
// or the reason after "token rejected: ". `now` is Unix seconds.
std::expected<nlohmann::json, std::string> check_jwt(const JwtParts& parts, const JwkKey& key,
                                                     const JwtRules& rules, std::int64_t now);

// A JSON Web Key Set body: an object whose `keys` is an array of objects with a string `kty`.
std::expected<std::vector<nlohmann::json>, std::string> parse_jwks(std::string_view body);

// --- verifier --------------------------------------------------------------------------------

struct JwksFetchError {
  bool body = false;  // false: request not made/sent or no answer in time; true: body unreadable
  std::string text;
};
// GET of the key set: the whole body (whatever the status) or the error.
using JwksFetch = std::function<boost::asio::awaitable<std::expected<std::string, JwksFetchError>>()>;

struct JwtClocks {
  std::function<std::int64_t()> unix_now;                            // default: system clock
  std::function<std::chrono::steady_clock::time_point()> mono_now;   // default: steady clock
};

class JwtVerifier {
 public:
  JwtVerifier(JwtRules rules, std::string jwks_url, JwksFetch fetch, JwtClocks clocks = {});
  JwtVerifier(const JwtVerifier&) = delete;
  JwtVerifier& operator=(const JwtVerifier&) = delete;

  // The payload object of a valid token, or one of the texts listed at the top.
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> verify(std::string token);

  // A copy of the cached key whose `kid` equals `kid` byte for byte.
  std::optional<nlohmann::json> find_cached_jwk(std::string_view kid) const;

  // Fetches the key set now (under the refresh lock) and replaces the cache on success.
  boost::asio::awaitable<std::expected<void, std::string>> refresh_keys();

  std::optional<std::chrono::steady_clock::time_point> last_fetch() const;
  const JwtRules& rules() const { return rules_; }
  const std::string& jwks_url() const { return jwks_url_; }

 private:
  boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> key_after_refresh(
      const std::string& kid);
  boost::asio::awaitable<std::expected<void, std::string>> fetch_locked();

  const JwtRules rules_;
  const std::string jwks_url_;
  JwksFetch fetch_;
  JwtClocks clocks_;

  mutable std::mutex keys_lock_;
  std::optional<std::vector<nlohmann::json>> keys_;
  mutable std::mutex fetched_lock_;
  std::optional<std::chrono::steady_clock::time_point> last_fetch_;
  runtime::Mutex refresh_lock_;
};

}  // namespace nilvo::core
