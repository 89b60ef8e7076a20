#include "core/unlock.hpp"

#include <cstdio>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/identity.hpp"
#include "core/sealed.hpp"
#include "core/secrets_store.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/events.hpp"

namespace nilvo::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeedSecretName = "tag:ed25519-seed";

void print_line(const std::string& prefix, std::string_view what, std::string_view text) {
  runtime::emit("profile", runtime::EventLevel::warning, prefix + std::string(what) + ": " + std::string(text));
}

// Moves storage-profile secrets from the keychain into the secrets store.
std::optional<std::string> migrate_storage_secrets(const UnlockServices& services) {
  if (!held_profile_key()) return std::string("no profile key held");
  SecretsFileLock lock;
  std::vector<std::string> ids;
  if (services.load_profile_ids) {
    auto loaded = services.load_profile_ids();
    if (!loaded) return loaded.error();
    ids = std::move(*loaded);
  }
  for (const auto& id : ids) {
    const std::string name = "s3:" + id;
    auto stored = secrets_get(name);
    if (!stored) return stored.error().display();
    if (!*stored) {
      auto entry = platform::KeychainEntry::open(kStorageService, id);
      if (!entry) return keychain_error(entry.error());
      auto secret = entry->get_secret();
      if (!secret) {
        if (secret.error().missing()) continue;
        return keychain_error(secret.error());
      }
      auto saved = secrets_set(name, *secret);
      secure_zero(*secret);
      if (!saved) return saved.error().display();
    } else {
      secure_zero(**stored);
    }
    // The store holds the secret now: drop the keychain copy.
    auto entry = platform::KeychainEntry::open(kStorageService, id);
    if (!entry) return keychain_error(entry.error());
    if (auto deleted = entry->delete_credential(); !deleted && !deleted.error().missing()) {
      return keychain_error(deleted.error());
    }
  }
  return std::nullopt;
}

// Moves the tag identity seed from the keychain into the secrets store.
std::optional<std::string> migrate_identity_seed(const UnlockServices& services) {
  if (!held_profile_key()) return std::string("no profile key held");
  SecretsFileLock lock;
  auto read_seed = services.read_keychain_tag_seed ? services.read_keychain_tag_seed
                                               : std::function(identity_migration_guard);
  auto delete_seed = services.delete_keychain_seed ? services.delete_keychain_seed
                                                   : std::function(tag_identity_entry);
  auto stored = secrets_get(kSeedSecretName);
  if (!stored) return stored.error().display();
  if (!*stored) {
    auto seed = read_seed();
    if (!seed) return seed.error();
    if (!*seed) return std::nullopt;
    auto saved = secrets_set(kSeedSecretName, **seed);
    secure_zero(**seed);
    if (!saved) return saved.error().display();
  } else {
    secure_zero(**stored);
  }
  if (auto deleted = delete_seed(); !deleted) return deleted.error();
  return std::nullopt;
}

// The plain state files of the profile folder, in reseal order.
std::vector<fs::path> reseal_candidates(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const char* name : {"gui_settings.json", "s3_profiles.json", "tag_pins.json",
                           "chat_prefs.json", "cloud_uploads.json"}) {
    files.push_back(dir / name);
  }
  for (const char* folder : {"s3_multipart", "diagnostics"}) append_regular_files(dir / folder, files);
  return files;
}

std::expected<void, ProfileError> reseal() {
  if (!held_profile_key()) return std::unexpected(ProfileError::locked());
  auto dir = profile_dir();
  if (!dir) return std::unexpected(ProfileError::other(dir.error()));
  for (const auto& path : reseal_candidates(*dir)) {
    // A sealed file is never rewritten; one that cannot be read is tried by the sealed reader,
    // which says why (a missing one it skips).
    auto raw = read_file_text(path);
    if (raw && looks_sealed(*raw)) continue;
    if (raw) secure_zero(*raw);
    auto plain = read_sealed_file(path);
    if (!plain) {
      runtime::emit("profile", runtime::EventLevel::warning, "nilvo: reseal " + path.string() + ": " + plain.error().display());
      continue;
    }
    if (!*plain) continue;
    auto written = write_profile_file(path, **plain);
    secure_zero(**plain);
    if (!written) return written;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> profile_state_task(const UnlockInput& input,
                                                         const UnlockServices& services) {
  derive_profile_key(input.key);
  if (!held_profile_key()) return std::unexpected(std::string(kUnlockDeriveFailedText));
  const std::string& prefix = services.prefix;
  if (auto marked = write_seal_marker(input.key.gen, input.signal); !marked) {
    print_line(prefix, "seal marker", marked.error().display());
  }
  write_profile_meta(input.signal);
  if (auto failed = migrate_storage_secrets(services)) {
    print_line(prefix, "secrets migration", *failed);
  }
  if (auto failed = migrate_identity_seed(services)) {
    print_line(prefix, "seed migration", *failed);
  }
  if (auto resealed = reseal(); !resealed) {
    print_line(prefix, "reseal", resealed.error().display());
  }
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> unlock_profile(UnlockInput input,
                                                                        UnlockServices services) {
  // The job is a named local: GCC 12 mishandles lambda temporaries inside co_await.
  auto job = [input = std::move(input), services = std::move(services)] {
    return profile_state_task(input, services);
  };
  auto result = co_await runtime::run_blocking(std::move(job));
  co_return result;
}

}  // namespace nilvo::core
