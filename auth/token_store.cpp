/*
 * Keeps a sign-in in two places: a JSON record in the keychain, which outlives the process, and an
 * access token in memory with an expiry. save_tokens fills both and load_tokens reads the record
 * back. forget_tokens clears both, along with the active account and its kept key. Failures travel
 * up as text prefixed with the step that failed, and buffers that held the refresh token are
 * overwritten once they are no longer needed.
 */
#include "auth/token_store.hpp"

#include "core/account_key_memory.hpp"
#include "core/crypto.hpp"
#include "core/identity.hpp"
#include "core/keychain.hpp"
#include "core/strict_json.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <mutex>

namespace nilvo::auth {

namespace {

std::string keychain_text(const platform::KeychainError& e) { return e.text; }

std::expected<platform::KeychainEntry, std::string> open_item(std::string_view item) {
  auto entry = platform::KeychainEntry::open(core::kAuthService, item);
  if (!entry) return std::unexpected("keychain open: " + keychain_text(entry.error()));
  return std::move(*entry);
}

// token and expires_at change together under the mutex. Without a token the expiry is 0.
struct AccessTokenCell {
  std::mutex mutex;
  std::optional<std::string> token;
  std::uint64_t expires_at = 0;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
AccessTokenCell& access_cell() {
  static AccessTokenCell cell;
  return cell;
}

std::mutex& probe_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> KeychainStore::read(std::string_view item) {
  auto entry = open_item(item);
  if (!entry) return std::unexpected(entry.error());
  auto value = entry->get_secret();
  if (!value) {
    // An item that does not exist is a success with no value, so callers can tell "not signed in"
    // from a keychain that fails.
    if (value.error().missing()) return std::optional<std::string>();
    return std::unexpected("keychain read: " + keychain_text(value.error()));
  }
  return std::optional<std::string>(std::move(*value));
}

std::expected<void, std::string> KeychainStore::write(std::string_view item, std::string_view value) {
  auto entry = open_item(item);
  if (!entry) return std::unexpected(entry.error());
  auto done = entry->set_secret(value);
  if (!done) return std::unexpected("keychain write: " + keychain_text(done.error()));
  return {};
}

std::expected<void, std::string> KeychainStore::remove(std::string_view item) {
  auto entry = open_item(item);
  if (!entry) return std::unexpected(entry.error());
  auto done = entry->delete_credential();
  // Deleting an item that is already gone counts as done, so forget_tokens can be called
  // repeatedly.
  if (!done && !done.error().missing()) return std::unexpected("keychain delete: " + keychain_text(done.error()));
  return {};
}

std::shared_ptr<SecretStore> secret_store() {
  static const auto store = std::make_shared<KeychainStore>();
  return store;
}

std::string write_stored(const Stored& r) {
  nlohmann::ordered_json j;
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  j["refresh_token"] = r.refresh_token;
  j["subject"] = r.subject;
  j["username"] = r.username;
  j["email"] = opt(r.email);
  j["picture"] = opt(r.picture);
  j["plan"] = opt(r.plan);
  j["issuer"] = r.issuer;
  j["client_id"] = r.client_id;
  auto text = core::json_compact(j);
  // Wipes the copy inside the JSON object. The returned text still holds the refresh token, and
  // wiping it is up to the caller, as save_tokens does.
  core::secure_zero(j["refresh_token"].get_ref<std::string&>());
  return text;
}

std::expected<Stored, std::string> read_stored(std::string_view text) {
  Stored r;
  auto read = core::read_struct_text(
      text, core::JsonStructSpec{"Stored", false, core::UnknownFields::Skip},
      {core::required_field("refresh_token", r.refresh_token), core::required_field("subject", r.subject),
       core::required_field("username", r.username), core::optional_field("email", r.email),
       core::optional_field("picture", r.picture), core::optional_field("plan", r.plan),
       core::required_field("issuer", r.issuer), core::required_field("client_id", r.client_id)});
  if (!read) {
    // The refresh token may have been filled in before a later field failed, so it is wiped on
    // this path too.
    core::secure_zero(r.refresh_token);
    return std::unexpected(read.error().text());
  }
  return r;
}

std::expected<std::optional<Stored>, std::string> load_tokens() {
  auto text = secret_store()->read(kTokenItem);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<Stored>();
  auto record = read_stored(**text);
  // Wiped before the result is looked at, so the raw text goes whether or not it parsed.
  core::secure_zero(**text);
  if (!record) return std::unexpected("stored token parse: " + record.error());
  return std::optional<Stored>(std::move(*record));
}

std::expected<AccountInfo, std::string> save_tokens(const TokenResponse& response, const OidcConfig& config,
                                                    std::optional<std::string> previous_refresh) {
  // Comes first, so the access token is usable even if the save then fails for want of a refresh
  // token or in the keychain.
  cache_access_token(response.access_token, response.expires_in);
  AccountInfo account = account_from_tokens(response);
  Stored record;
  // A refresh token in the answer wins over the previous one, which is how rotation reaches the
  // record.
  if (response.refresh_token) record.refresh_token = *response.refresh_token;
  else if (previous_refresh) record.refresh_token = std::move(*previous_refresh);
  else return std::unexpected(std::string("no refresh token returned (need the offline_access scope)"));
  record.subject = account.subject;
  record.username = account.username;
  record.email = account.email;
  record.picture = account.picture;
  record.plan = account.plan;
  record.issuer = config.issuer;
  record.client_id = config.client_id;
  std::string json = write_stored(record);
  core::secure_zero(record.refresh_token);
  auto written = secret_store()->write(kTokenItem, json);
  // Wiped before the write is checked, so a failed write leaves no copy here either.
  core::secure_zero(json);
  if (!written) return std::unexpected(written.error());
  // Another account signs in: the key kept for the one before goes.
  if (auto before = core::active_account(); before && *before != account.subject) core::drop_account_key(*before);
  // Must follow the comparison above, which needs the account that was active before this sign-in.
  core::adopt_legacy_seed(account.subject);
  return account;
}

std::expected<void, std::string> forget_tokens() {
  // The key kept for the session goes with the sign-in.
  std::optional<std::string> account = core::active_account();
  // With no active account, the stored record may still name one. If it cannot be read, no key is
  // dropped and the sign-out carries on.
  if (!account) {
    if (auto stored = load_tokens(); stored && *stored) {
      account = (*stored)->subject;
      core::secure_zero((*stored)->refresh_token);
    }
  }
  if (account) core::drop_account_key(core::trim_unicode_space(*account));
  core::set_active_account(std::nullopt);
  clear_access_token_cache();
  // Last, so a keychain failure is reported only after the account and the cache have been
  // cleared.
  return secret_store()->remove(kTokenItem);
}

std::expected<void, std::string> probe_token_store() {
  core::keychain_init();
  // All probes share one item, so without the lock one could delete it between another's write and
  // read.
  std::lock_guard lock(probe_lock());
  auto store = secret_store();
  if (auto w = store->write(kProbeItem, "nilvo"); !w) return std::unexpected(w.error());
  auto back = store->read(kProbeItem);
  (void)store->remove(kProbeItem);
  // Checked only after the item is removed, so a failed read does not leave it behind.
  if (!back) return std::unexpected(back.error());
  if (*back && **back == "nilvo") return {};
  return std::unexpected(std::string(
      "the token store accepted a write but did not return it \xE2\x80\x94 refusing to sign in, the tokens "
      "would be lost"));
}

std::optional<std::string> cached_access_token() {
  auto& cell = access_cell();
  const auto now = runtime::unix_now();
  std::lock_guard lock(cell.mutex);
  if (cell.token && now < cell.expires_at) return cell.token;
  return std::nullopt;
}

void cache_access_token(std::string token, std::optional<std::uint64_t> expires_in) {
  const auto now = runtime::unix_now();
  // Without a lifetime the token is treated like one of 300 s, less the 30 s margin.
  std::uint64_t expires_at = now + 270;
  // The test for 30 keeps the unsigned subtraction from wrapping. 300 gives now + 270; 10 gives
  // now, which cached_access_token already takes as expired.
  if (expires_in) expires_at = *expires_in >= 30 ? now + (*expires_in - 30) : now;
  auto& cell = access_cell();
  std::lock_guard lock(cell.mutex);
  // Overwrites the old token first, since assigning the new one need not erase the old characters
  // from memory.
  if (cell.token) core::secure_zero(*cell.token);
  cell.token = std::move(token);
  cell.expires_at = expires_at;
}

void clear_access_token_cache() {
  auto& cell = access_cell();
  std::lock_guard lock(cell.mutex);
  // reset() only destroys the string, so its characters are overwritten beforehand.
  if (cell.token) core::secure_zero(*cell.token);
  cell.token.reset();
  cell.expires_at = 0;
}

}  // namespace nilvo::auth
