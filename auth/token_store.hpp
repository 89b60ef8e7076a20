#pragma once
// The token store: one record (`Stored`) as compact JSON in the keychain item
// "nilvo.auth"/"tokens", and the process's access-token cache.
//
// Process-wide cells: the access-token cache (one mutex, held only to copy in or out; never
// across the keychain or the network) and the probe's lock (held across its three keychain
// calls). The record holds the refresh token: it is never logged or shown.

#include "auth/claims.hpp"
#include "auth/oidc.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::auth {

inline constexpr std::string_view kTokenItem = "tokens";
inline constexpr std::string_view kProbeItem = "store-probe";

struct Stored {
  std::string refresh_token;
  std::string subject;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
  std::string issuer;
  std::string client_id;
};

// The keychain as the token store sees it.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view item) = 0;
  virtual std::expected<void, std::string> write(std::string_view item, std::string_view value) = 0;
  virtual std::expected<void, std::string> remove(std::string_view item) = 0;
};

// The OS keychain under the service "nilvo.auth" ("keychain open: ", "keychain read: ",
// "keychain write: ", "keychain delete: " + the keychain's text).
class KeychainStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view item) override;
  std::expected<void, std::string> write(std::string_view item, std::string_view value) override;
  std::expected<void, std::string> remove(std::string_view item) override;
};

std::shared_ptr<SecretStore> secret_store();

// Compact JSON, keys in field order, null for absent optional values.
std::string write_stored(const Stored& record);
// Lenient reader: white space anywhere, keys in any order, other keys skipped.
std::expected<Stored, std::string> read_stored(std::string_view text);

// The record; none when nobody is signed in; "stored token parse: ..." when it does not read.
std::expected<std::optional<Stored>, std::string> load_tokens();
// Caches the access token, derives the account, writes the record (refresh token: the
// answer's, else `previous_refresh`, else "no refresh token returned (need the
// offline_access scope)") and makes the account active.
std::expected<AccountInfo, std::string> save_tokens(const TokenResponse& response, const OidcConfig& config,
                                                    std::optional<std::string> previous_refresh);
// No active account, empty cache, record deleted.
std::expected<void, std::string> forget_tokens();
// Proves that the store gives back what it was given (item "store-probe", deleted after).
std::expected<void, std::string> probe_token_store();

// --- the access-token cache --------------------------------------------------------------
// The cached token while now (Unix seconds) < its expiry.
std::optional<std::string> cached_access_token();
// Expiry from `expires_in`: now + (expires_in - 30) at 30 or more, now below, now + 270
// without one.
void cache_access_token(std::string token, std::optional<std::uint64_t> expires_in);
void clear_access_token_cache();

}  // namespace nilvo::auth
