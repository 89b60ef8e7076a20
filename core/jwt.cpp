/*
 * Verifies RS256 tokens in two layers: plain functions that split a token, build an RSA key, check
 * the claims and parse a key set, and a verifier that adds a key cache filled by an awaitable
 * fetch. A token is split, its `kid` looked up, the key built and the signature and claims
 * checked; the first failure ends this with an error text. The cache and the time of the last
 * successful fetch each have a short std::mutex that is not held across a co_await, while
 * refresh_lock_ is held for a whole fetch so that fetches follow one another.
 */
#include "core/jwt.hpp"

#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "runtime/clock.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <limits>

namespace nilvo::core {

namespace {

// Names that may stand in a header, not algorithms that can be verified: "HS256" gets past
// split_jwt and is refused in check_jwt, while "none" already fails as unknown.
constexpr std::array<std::string_view, 12> kKnownAlgs = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                         "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

// Both failures fold into nullopt, since check_jwt reports one text for either.
std::optional<nlohmann::json> decode_json_part(std::string_view b64) {
  auto bytes = base64url_decode(b64);
  if (!bytes) return std::nullopt;
  auto json = parse_json(to_string(*bytes));
  if (!json) return std::nullopt;
  return std::move(*json);
}

// A JSON number as seconds; nullopt for any other value.
std::optional<double> numeric(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// Lets a std::shared_ptr<void> own the key, so the header needs no OpenSSL types; copies of a
// JwkKey share one EVP_PKEY and the last one frees it.
struct PkeyFree {
  void operator()(void* p) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); }
};

// Builds a public key from the big-endian integers `n` and `e`: both are decoded and put in an
// OpenSSL parameter list, which is imported as a key that OpenSSL then checks.
std::expected<std::shared_ptr<void>, std::string> rsa_from_n_e(const nlohmann::json& jwk) {
  auto member = [&](const char* name) -> std::expected<Bytes, std::string> {
    auto it = jwk.find(name);
    if (it == jwk.end() || !it->is_string()) return std::unexpected(std::string("RSA key without `") + name + "`");
    auto bytes = base64url_decode(it->get_ref<const std::string&>());
    if (!bytes || bytes->empty()) return std::unexpected(std::string("`") + name + "` is not base64url");
    return std::move(*bytes);
  };
  auto n = member("n");
  if (!n) return std::unexpected(n.error());
  auto e = member("e");
  if (!e) return std::unexpected(e.error());

  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr), BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The builder keeps only pointers to the two numbers until OSSL_PARAM_BLD_to_param copies them,
  // so bn_n and bn_e must outlive that call.
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return std::unexpected(std::string("out of memory"));
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !pkey) {
    return std::unexpected(std::string("invalid RSA public key"));
  }
  // Ownership is taken before the check, so a key that fails it is freed on return.
  std::shared_ptr<void> key(pkey, PkeyFree{});
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return std::unexpected(std::string("invalid RSA public key"));
  return key;
}

}  // namespace

// --- building blocks ------------------------------------------------------------------------

std::expected<JwtParts, std::string> split_jwt(std::string_view token) {
  auto last = token.rfind('.');
  // A dot at position 0 is refused here because `last - 1` would wrap round and restart the search
  // from the end. For "aa.bb.cc", `last` is 5 and `middle` is 2.
  if (last == std::string_view::npos || last == 0) return std::unexpected(std::string("not a compact token"));
  auto middle = token.rfind('.', last - 1);
  if (middle == std::string_view::npos) return std::unexpected(std::string("not a compact token"));
  JwtParts parts;
  std::string_view header_b64 = token.substr(0, middle);
  // The signature covers these characters as received, so they are kept verbatim; encoding the
  // parsed header again could give different bytes.
  parts.signing_input = std::string(token.substr(0, last));
  parts.payload_b64 = std::string(token.substr(middle + 1, last - middle - 1));
  parts.signature_b64 = std::string(token.substr(last + 1));
  auto bytes = base64url_decode(header_b64);
  if (!bytes) return std::unexpected(std::string("header is not base64url"));
  auto json = parse_json(to_string(*bytes));
  if (!json) return std::unexpected("header is not JSON: " + json.error().text());
  if (!json->is_object()) return std::unexpected(std::string("header is not a JSON object"));
  auto alg = json->find("alg");
  if (alg == json->end()) return std::unexpected(std::string("missing field `alg`"));
  if (!alg->is_string()) return std::unexpected(std::string("`alg` is not a string"));
  parts.alg = alg->get<std::string>();
  bool known = false;
  for (auto a : kKnownAlgs) known = known || a == parts.alg;
  if (!known) return std::unexpected("unknown algorithm " + parts.alg);
  // A null `kid` counts as absent. Splitting still succeeds then, and verify refuses the token.
  if (auto kid = json->find("kid"); kid != json->end() && !kid->is_null()) {
    if (!kid->is_string()) return std::unexpected(std::string("`kid` is not a string"));
    parts.kid = kid->get<std::string>();
  }
  parts.header = std::move(*json);
  return parts;
}

std::expected<JwkKey, std::string> JwkKey::from_jwk(const nlohmann::json& jwk) {
  if (!jwk.is_object()) return std::unexpected(std::string("key is not a JSON object"));
  auto kty = jwk.find("kty");
  if (kty == jwk.end() || !kty->is_string()) return std::unexpected(std::string("key without `kty`"));
  JwkKey key;
  key.kty_ = kty->get<std::string>();
  if (key.kty_ == "RSA") {
    auto rsa = rsa_from_n_e(jwk);
    if (!rsa) return std::unexpected(rsa.error());
    key.rsa_ = std::move(*rsa);
    return key;
  }
  // These load without key material, so is_rsa() is false and check_jwt names the type in its
  // refusal.
  if (key.kty_ == "EC" || key.kty_ == "OKP" || key.kty_ == "oct") return key;
  return std::unexpected("unsupported key type " + key.kty_);
}

bool JwkKey::verify_rs256(std::string_view input, std::string_view signature) const {
  if (!rsa_) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  auto* pkey = static_cast<EVP_PKEY*>(rsa_.get());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

std::expected<nlohmann::json, std::string> check_jwt(const JwtParts& parts, const JwkKey& key, const JwtRules& rules,
                                                     std::int64_t now) {
  using std::unexpected;
  // The accepted algorithm is fixed here rather than chosen by the header, and the signature is
  // verified before the payload is decoded, so no claim is read from an unverified token.
  if (parts.alg != "RS256") return unexpected("algorithm " + parts.alg + " is not accepted");
  if (!key.is_rsa()) return unexpected("key type " + key.kty() + " cannot verify RS256");
  auto sig = base64url_decode(parts.signature_b64);
  if (!sig) return unexpected(std::string("signature is not base64url"));
  if (!key.verify_rs256(parts.signing_input, to_string(*sig))) return unexpected(std::string("invalid signature"));
  auto payload = decode_json_part(parts.payload_b64);
  if (!payload || !payload->is_object()) return unexpected(std::string("payload is not a JSON object"));

  // Times are compared as doubles, so fractional claims work. With a leeway of 60, an `exp` of
  // 1000 passes up to now = 1060 and fails at 1061; an `nbf` of 1000 passes from 940 on.
  const auto leeway = static_cast<double>(rules.leeway_secs);
  auto exp_it = payload->find("exp");
  if (exp_it == payload->end()) return unexpected(std::string("missing required claim `exp`"));
  auto exp = numeric(*exp_it);
  if (!exp) return unexpected(std::string("`exp` is not a number"));
  if (*exp + leeway < static_cast<double>(now)) return unexpected(std::string("token has expired"));
  if (rules.check_not_before) {
    if (auto nbf_it = payload->find("nbf"); nbf_it != payload->end()) {
      auto nbf = numeric(*nbf_it);
      if (!nbf) return unexpected(std::string("`nbf` is not a number"));
      if (*nbf - leeway > static_cast<double>(now)) return unexpected(std::string("token is not yet valid"));
    }
  }

  auto iss = payload->find("iss");
  if (iss == payload->end()) return unexpected(std::string("missing required claim `iss`"));
  // The type test comes first because get_ref throws on a JSON value of another type.
  if (!iss->is_string() || iss->get_ref<const std::string&>() != rules.issuer)
    return unexpected(std::string("invalid issuer"));

  if (!rules.audience) return unexpected(std::string("no audience is configured"));
  auto aud = payload->find("aud");
  if (aud == payload->end()) return unexpected(std::string("missing required claim `aud`"));
  bool match = false;
  if (aud->is_string()) {
    match = aud->get_ref<const std::string&>() == *rules.audience;
  } else if (aud->is_array()) {
    // The loop goes on after a match so that each entry's type is checked: ["a", 5] fails even
    // when the audience is "a". An empty array ends as "invalid audience".
    for (const auto& a : *aud) {
      if (!a.is_string()) return unexpected(std::string("`aud` is not a string or an array of strings"));
      match = match || a.get_ref<const std::string&>() == *rules.audience;
    }
  } else {
    return unexpected(std::string("`aud` is not a string or an array of strings"));
  }
  if (!match) return unexpected(std::string("invalid audience"));
  return std::move(*payload);
}

// One malformed entry rejects the whole set, while an empty array is a valid, empty set. A `kid`
// is not required, but find_cached_jwk cannot return an entry without one.
std::expected<std::vector<nlohmann::json>, std::string> parse_jwks(std::string_view body) {
  auto json = parse_json(body);
  if (!json) return std::unexpected(json.error().text());
  if (!json->is_object()) return std::unexpected(std::string("key set is not a JSON object"));
  auto keys = json->find("keys");
  if (keys == json->end()) return std::unexpected(std::string("missing field `keys`"));
  if (!keys->is_array()) return std::unexpected(std::string("`keys` is not an array"));
  std::vector<nlohmann::json> out;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const auto& k = (*keys)[i];
    // `contains` has to come before the lookup, because operator[] on a const JSON object requires
    // the member to exist.
    if (!k.is_object() || !k.contains("kty") || !k["kty"].is_string())
      return std::unexpected("keys[" + std::to_string(i) + "] is not a JSON Web Key");
    out.push_back(k);
  }
  return out;
}

// --- verifier --------------------------------------------------------------------------------

JwtVerifier::JwtVerifier(JwtRules rules, std::string jwks_url, JwksFetch fetch, JwtClocks clocks)
    : rules_(std::move(rules)), jwks_url_(std::move(jwks_url)), fetch_(std::move(fetch)), clocks_(std::move(clocks)) {
  // Calling an empty std::function throws, so clocks the owner left out are filled in here.
  if (!clocks_.unix_now) {
    clocks_.unix_now = [] { return static_cast<std::int64_t>(runtime::unix_now()); };
  }
  if (!clocks_.mono_now) clocks_.mono_now = [] { return runtime::now(); };
}

std::optional<nlohmann::json> JwtVerifier::find_cached_jwk(std::string_view kid) const {
  std::lock_guard lock(keys_lock_);
  if (!keys_) return std::nullopt;
  // The match is returned as a copy because a refresh may replace the vector once the lock is
  // released. If two entries share a `kid`, the first wins.
  for (const auto& k : *keys_) {
    auto it = k.find("kid");
    if (it != k.end() && it->is_string() && it->get_ref<const std::string&>() == kid) return k;
  }
  return std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> JwtVerifier::last_fetch() const {
  std::lock_guard lock(fetched_lock_);
  return last_fetch_;
}

// The caller must hold refresh_lock_. The new set is parsed in full before the cache is replaced,
// so a failed fetch or parse leaves both the old keys and the old fetch time in place.
boost::asio::awaitable<std::expected<void, std::string>> JwtVerifier::fetch_locked() {
  // Awaitables are named: GCC 12 destroys temporaries inside a co_await operand twice.
  auto fetching = fetch_();
  auto body = co_await std::move(fetching);
  if (!body) {
    if (body.error().body) co_return std::unexpected("JWKS parse: " + body.error().text);
    co_return std::unexpected("JWKS fetch (" + jwks_url_ + "): " + body.error().text);
  }
  auto keys = parse_jwks(*body);
  if (!keys) co_return std::unexpected("JWKS parse: " + keys.error());
  {
    // The enclosing braces release keys_lock_ before fetched_lock_ is taken, so the two are not
    // nested and need no lock order.
    std::lock_guard lock(keys_lock_);
    keys_ = std::move(*keys);
  }
  std::lock_guard lock(fetched_lock_);
  last_fetch_ = clocks_.mono_now();
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> JwtVerifier::refresh_keys() {
  auto locking = refresh_lock_.lock();
  // The guard lives until the coroutine ends, so the lock covers the fetch awaited below.
  auto guard = co_await std::move(locking);
  auto fetching = fetch_locked();
  co_return co_await std::move(fetching);
}

// An inner nullopt means that no such key is known and is not an error; verify turns it into "no
// JWKS key for kid".
boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> JwtVerifier::key_after_refresh(
    const std::string& kid) {
  auto locking = refresh_lock_.lock();
  auto guard = co_await std::move(locking);
  if (auto key = find_cached_jwk(kid)) co_return key;
  // After a successful fetch at 100 s, an unknown `kid` at 130 s gets nullopt without a request;
  // at 160 s the difference is 60 s, no longer below the interval, and a fetch runs. A fetch by
  // refresh_keys restarts the interval too.
  if (auto last = this->last_fetch(); last && clocks_.mono_now() - *last < JWKS_REFETCH_INTERVAL) {
    co_return std::optional<nlohmann::json>{};
  }
  auto fetching = fetch_locked();
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return find_cached_jwk(kid);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> JwtVerifier::verify(std::string token) {
  auto parts = split_jwt(token);
  if (!parts) co_return std::unexpected("bad token header: " + parts.error());
  if (!parts->kid) co_return std::unexpected(std::string("token has no `kid`"));
  // Refers into `parts`, which lives in this coroutine's frame, so the reference passed to
  // key_after_refresh stays valid while that call is suspended.
  const std::string& kid = *parts->kid;
  auto jwk = find_cached_jwk(kid);
  if (!jwk) {
    auto refreshing = key_after_refresh(kid);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    jwk = std::move(*refreshed);
  }
  if (!jwk) co_return std::unexpected("no JWKS key for kid " + kid);
  // The cache holds plain JSON, so the RSA key is built anew for each token. Unusable key material
  // therefore shows up here and not when the set is fetched.
  auto key = JwkKey::from_jwk(*jwk);
  if (!key) co_return std::unexpected("decoding key: " + key.error());
  auto payload = check_jwt(*parts, *key, rules_, clocks_.unix_now());
  if (!payload) co_return std::unexpected("token rejected: " + payload.error());
  co_return std::move(*payload);
}

}  // namespace nilvo::core
