/*
 * Reads and removes the secrets of storage profiles, which may sit in the secrets store, in the OS
 * keychain or in both. The blocking functions do the work on the calling thread; the coroutines
 * hand them to the blocking pool and pass the result on unchanged. The store is asked only while
 * held_profile_key gives a key, checked anew on each call.
 */
#include "core/keychain.hpp"

#include "runtime/blocking_pool.hpp"

#include "core/settings.hpp"

#include <atomic>
#include <mutex>

namespace nilvo::core {

namespace {
std::atomic<bool> g_keychain_interactive{false};
}  // namespace

void keychain_init() {
  static std::once_flag once;
  // The setting is read once; a caller arriving during that first read waits until the value is
  // stored.
  std::call_once(once, [] { g_keychain_interactive.store(keychain_interactive_setting()); });
}

bool keychain_interactive() { return g_keychain_interactive.load(); }

std::string keychain_error(const platform::KeychainError& error) {
  return "OS keychain: " + error.text;
}

std::expected<std::string, std::string> read_storage_secret_blocking(std::string_view id) {
  if (held_profile_key()) {
    auto stored = secrets_get("s3:" + std::string(id));
    // An error of the store ends the read here; only an absent entry goes on to the keychain.
    if (!stored) return std::unexpected(stored.error().display());
    if (*stored) return std::move(**stored);
  }
  auto entry = platform::KeychainEntry::open(kStorageService, id);
  if (!entry) return std::unexpected(keychain_error(entry.error()));
  auto secret = entry->get_secret();
  if (!secret) return std::unexpected(keychain_error(secret.error()));
  return std::move(*secret);
}

std::expected<void, std::string> remove_storage_profile_blocking(const StorageProfileStore& store,
                                                                 std::string_view id) {
  // A failure here returns before the store or the keychain is touched.
  if (auto dropped = store.drop_profile(id); !dropped) return dropped;
  if (held_profile_key()) {
    if (auto removed = secrets_remove("s3:" + std::string(id)); !removed) {
      return std::unexpected(removed.error().display());
    }
  }
  auto entry = platform::KeychainEntry::open(kStorageService, id);
  if (!entry) return std::unexpected(keychain_error(entry.error()));
  // A missing item counts as deleted, since the secret may have been in the store alone.
  if (auto deleted = entry->delete_credential(); !deleted && !deleted.error().missing()) {
    return std::unexpected(keychain_error(deleted.error()));
  }
  return {};
}

boost::asio::awaitable<std::expected<std::string, std::string>> read_storage_secret(
    std::string id) {
  // The job is a named local: GCC 12 mishandles lambda temporaries inside co_await.
  auto job = [id = std::move(id)] { return read_storage_secret_blocking(id); };
  auto result = co_await runtime::run_blocking(std::move(job));
  co_return result;
}

boost::asio::awaitable<std::expected<void, std::string>> remove_storage_profile(
    StorageProfileStore store, std::string id) {
  // The job owns the store and the id, so the references it passes on stay valid while it runs.
  auto job = [store = std::move(store), id = std::move(id)] {
    return remove_storage_profile_blocking(store, id);
  };
  auto result = co_await runtime::run_blocking(std::move(job));
  co_return result;
}

}  // namespace nilvo::core
