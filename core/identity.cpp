/*
 * Keeps the process's identity seed in memory and hands state from before accounts to the account
 * being activated. Signing in runs load_signed_in_account, which loads the stored record and
 * passes its subject to adopt_legacy_seed; that sets the active account, then adopts files, then
 * the keychain seed. The outcome of the seed step stays in a process-wide byte, which
 * identity_migration_guard reads later to tell an absent seed from one that could not be reached.
 */
#include "core/identity.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/keychain.hpp"
#include "core/strict_json.hpp"
#include "core/userdirs.hpp"
#include "runtime/events.hpp"

namespace nilvo::core {

namespace fs = std::filesystem;

namespace {

// `seed` is read and written only under `mu`; readers share the lock and leave with a copy.
struct SeedCell {
  std::shared_mutex mu;
  std::optional<IdentitySeed> seed;
};

SeedCell& seed_cell() {
  static SeedCell cell;
  return cell;
}

std::atomic<std::uint8_t>& adoption_state() {
  static std::atomic<std::uint8_t> state{0};
  return state;
}

// The settings file is copied, not moved: the root's copy stays the signed-out profile's
// settings, so a sign-out keeps the machine's hub, security level and units.
constexpr const char* kLegacySettingsFile = "gui_settings.json";
constexpr const char* kLegacyFiles[] = {"s3_profiles.json", "tag_pins.json", "chat_prefs.json",
                                        "cloud_uploads.json"};
constexpr const char* kLegacyFolders[] = {"s3_multipart", "diagnostics"};

// Looks at the link itself, so a dangling symbolic link counts as there and is not written over.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

// `from`'s bytes written to `to` when `to` is not there (a symbolic link counts as there).
void copy_if_absent(const fs::path& from, const fs::path& to) {
  if (exists_no_follow(to) || !exists_no_follow(from)) return;
  auto bytes = read_file_text(from);
  if (!bytes) return;
  if (auto copied = replace_file(to, to.filename().string() + ".adopt.tmp", *bytes); !copied) {
    runtime::emit("profile", runtime::EventLevel::warning, "nilvo: adopt: copy " + from.string() + ": " + copied.error().text());
  }
}

// Runs to its end for one account only: the first to get there leaves a marker in `users`, and
// later accounts return at once. Failures are reported or passed over, not returned, so activation
// goes on.
void adopt_legacy_state(std::string_view account_id) {
  auto root = config_root();
  if (!root) return;
  const fs::path users = *root / "users";
  if (exists_no_follow(users / ".adopted")) return;
  const std::string folder_name = sanitize_account_id(account_id);
  const fs::path profile = users / folder_name;
  // Parent before child. A failure returns before the marker is written, so the next activation
  // tries again.
  for (const auto& folder : {users, profile}) {
    if (auto made = ensure_private_dir(folder); !made) {
      runtime::emit("profile", runtime::EventLevel::warning, "nilvo: adopt: " + made.error().text);
      return;
    }
  }
  copy_if_absent(*root / kLegacySettingsFile, profile / kLegacySettingsFile);
  for (const char* name : kLegacyFiles) move_if_absent(*root / name, profile / name);
  for (const char* name : kLegacyFolders) {
    const fs::path source = *root / name;
    const fs::path target = profile / name;
    if (!exists_no_follow(source)) continue;
    // With no target folder, one rename moves the whole source. If the target exists or the rename
    // fails, the entries are moved one by one.
    if (!exists_no_follow(target)) {
      std::error_code rename_ec;
      fs::rename(source, target, rename_ec);
      if (!rename_ec) continue;
    }
    std::error_code list_ec;
    fs::directory_iterator it(source, list_ec);
    if (list_ec) continue;  // cannot be listed: left as it is
    // Names are gathered before anything moves, because moving entries out during the walk would
    // change the directory under the iterator.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(list_ec)) {
      if (list_ec) break;
      entries.push_back(it->path());
    }
    for (const auto& entry : entries) move_if_absent(entry, target / entry.filename());
    std::error_code ignored;
    fs::remove(source, ignored);  // only succeeds when empty
  }
  // Written last, so a run cut short before this point is repeated at the next activation.
  nlohmann::json marker;
  marker["sub"] = folder_name;
  (void)replace_file(users / ".adopted", ".adopted.tmp", marker.dump() + "\n");
}

// One finished attempt per process: states 1 and 2 both return at once, so a keychain failure is
// retried only after a restart. The legacy item is deleted only once the account's own item is
// known to hold a seed.
void adopt_seed(std::string_view account_id) {
  auto& state = adoption_state();
  const auto current = state.load();
  if (current == 1 || current == 2) return;
  auto finish = [&](std::uint8_t value) { state.exchange(value); };

  auto legacy = platform::KeychainEntry::open(kIdentityService, kLegacySeedItem);
  if (!legacy) return finish(2);
  auto legacy_seed = legacy->get_secret();
  if (!legacy_seed) {
    // No legacy item means there is nothing to move, which counts as finished, unlike a read that
    // failed.
    if (legacy_seed.error().missing()) return finish(1);
    runtime::emit("profile", runtime::EventLevel::warning, "nilvo: seed adoption: read legacy: " + legacy_seed.error().text);
    return finish(2);
  }
  auto own = platform::KeychainEntry::open(kIdentityService, seed_entry_name(account_id));
  if (!own) {
    secure_zero(*legacy_seed);
    return finish(2);
  }
  // Kept until after the wipe below, so that the legacy seed is cleared from memory on success and
  // failure alike.
  std::optional<std::string> failure;
  if (auto probe = own->get_secret(); probe) {
    secure_zero(*probe);  // the account already has its own seed: keep it
  } else if (probe.error().missing()) {
    if (auto written = own->set_secret(*legacy_seed); !written) {
      failure = "write: " + written.error().text;
    }
  } else {
    // The account may have a seed that cannot be read now, so nothing is written over it.
    failure = "probe: " + probe.error().text;
  }
  secure_zero(*legacy_seed);
  if (failure) {
    runtime::emit("profile", runtime::EventLevel::warning, "nilvo: seed adoption: " + *failure);
    return finish(2);
  }
  // A failed delete is only a warning and the state still becomes 1. At the next start the same
  // account's probe finds its own seed, and just the delete is tried again.
  if (auto again = platform::KeychainEntry::open(kIdentityService, kLegacySeedItem)) {
    if (auto deleted = again->delete_credential(); !deleted && !deleted.error().missing()) {
      runtime::emit("profile", runtime::EventLevel::warning, "nilvo: seed adoption: delete legacy: " + deleted.error().text);
    }
  }
  finish(1);
}

// A value of another type counts as absent: "email": 5 gives none, not an error.
std::optional<std::string> optional_text(const JsonNode& record, std::string_view key) {
  const JsonNode* v = record.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->string;
}

}  // namespace

std::optional<IdentitySeed> identity_seed() {
  auto& cell = seed_cell();
  std::shared_lock lock(cell.mu);
  return cell.seed;
}

void set_identity_seed(std::optional<IdentitySeed> seed) {
  auto& cell = seed_cell();
  {
    std::unique_lock lock(cell.mu);
    // Wiped before the assignment, since emptying an optional does not clear the bytes it held.
    if (cell.seed) secure_zero(*cell.seed);
    cell.seed = seed;
  }
  // Clears this function's own copy of the argument; the caller's copy remains the caller's to
  // wipe.
  if (seed) secure_zero(*seed);
}

std::string seed_entry_name(std::string_view account_id) {
  return std::string(kLegacySeedItem) + "." + sanitize_account_id(account_id);
}

std::uint8_t seed_adoption_state() { return adoption_state().load(); }

void adopt_legacy_seed(std::string_view account_id) {
  const auto id = trim_unicode_space(account_id);
  if (id.empty()) {
    set_active_account(std::nullopt);
    return;
  }
  // Set before the adoption steps, so the account is active even when they fail.
  set_active_account(id);
  adopt_legacy_state(id);
  adopt_seed(id);
}

std::expected<std::optional<AccountDetails>, std::string> load_stored_account() {
  auto entry = platform::KeychainEntry::open(kAuthService, "tokens");
  if (!entry) return std::unexpected(keychain_error(entry.error()));
  auto text = entry->get_secret();
  if (!text) {
    // Success holding an empty optional: signed out is a normal answer, kept apart from a keychain
    // error.
    if (text.error().missing()) return std::optional<AccountDetails>();
    return std::unexpected(keychain_error(text.error()));
  }
  auto doc = parse_json_strict(*text);
  // The raw text holds the tokens, so it is wiped before the parse result is looked at, on failure
  // too.
  secure_zero(*text);
  if (!doc) return std::unexpected("stored token parse: " + doc.error().text());
  if (!doc->is_object()) {
    return std::unexpected("stored token parse: " + json_invalid_type(*doc, "struct Stored").text());
  }
  const JsonNode* subject = doc->find("subject");
  if (subject == nullptr || !subject->is_string()) {
    return std::unexpected(std::string("stored token parse: missing field `subject`"));
  }
  AccountDetails details;
  details.subject = subject->string;
  details.username = optional_text(*doc, "username");
  details.email = optional_text(*doc, "email");
  details.picture = optional_text(*doc, "picture");
  details.plan = optional_text(*doc, "plan");
  // Must follow the copies above: it clears the string of every top-level member, the account
  // fields included.
  for (auto& member : doc->members) secure_zero(member.value.string);  // the refresh token
  return details;
}

std::expected<std::optional<AccountDetails>, std::string> load_signed_in_account(
    const TokenLoader& load_tokens) {
  auto stored = load_tokens();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    set_active_account(std::nullopt);
    return std::optional<AccountDetails>();
  }
  // Done before returning, so a caller that receives the details finds the adoption already
  // attempted.
  adopt_legacy_seed((*stored)->subject);
  return stored;
}

std::expected<std::optional<std::string>, std::string> identity_migration_guard() {
  auto account = active_account();
  if (!account) return std::unexpected(std::string(kNoAccountIdentityText));
  auto entry = platform::KeychainEntry::open(kIdentityService, seed_entry_name(*account));
  if (!entry) return std::unexpected("keychain open: " + entry.error().text);
  auto seed = entry->get_secret();
  if (seed) return std::optional<std::string>(std::move(*seed));
  if (!seed.error().missing()) return std::unexpected("keychain read: " + seed.error().text);
  // Reached only when the item is absent; a seed that is there is returned whatever the state. If
  // a new seed were stored under this name after a failed adoption, the next start would take it
  // for the account's own, keep it and delete the legacy one.
  if (seed_adoption_state() == 2) {
    return std::unexpected(std::string(
        "the identity-seed migration could not finish (the OS keychain did not answer), so an "
        "absent key cannot be told from an unreadable one. Refusing to mint a new identity \xE2\x80\x94 "
        "allow the \"nilvo.id\" keychain item and restart nilvo."));
  }
  return std::optional<std::string>();
}

// Touches the keychain only: a seed given to set_identity_seed stays in memory until that is
// called again.
std::expected<void, std::string> tag_identity_entry() {
  auto account = active_account();
  if (!account) return std::unexpected(std::string(kNoAccountIdentityText));
  auto entry = platform::KeychainEntry::open(kIdentityService, seed_entry_name(*account));
  if (!entry) return std::unexpected("keychain open: " + entry.error().text);
  if (auto deleted = entry->delete_credential(); !deleted && !deleted.error().missing()) {
    return std::unexpected("keychain delete: " + deleted.error().text);
  }
  return {};
}

}  // namespace nilvo::core
