/*
 * Keeps named secrets as one JSON object in the profile file secrets.json.enc. A lookup loads the
 * whole file into a map, and a change goes through modify_secrets, which loads the map, edits it
 * and writes the whole file again. The store mutex orders the threads of this process, and the
 * lock on secrets.lock orders changes between processes. load_secrets and save_secrets take
 * neither lock themselves, so a caller that changes the store has to hold both across the pair.
 */
#include "core/secrets_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/sealed.hpp"
#include "core/strict_json.hpp"
#include "core/userdirs.hpp"
#include "runtime/clock.hpp"
#include "runtime/events.hpp"

namespace nilvo::core {

namespace fs = std::filesystem;

namespace {

// Serialises get, set and remove within the process.
std::mutex& store_mutex() {
  static std::mutex mu;
  return mu;
}

// The cross-process lock: nesting depth and the locked descriptor of secrets.lock
// (-1 when this process goes on without it because the file could not be opened).
struct LockState {
  std::mutex mu;
  std::uint64_t depth = 0;
  int fd = -1;
};

LockState& lock_state() {
  static LockState state;
  return state;
}

constexpr auto kBusyNotice = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(50);

void wipe(std::string& s) { secure_zero(s); }

}  // namespace

bool lock_secrets_file() {
  auto& state = lock_state();
  std::lock_guard guard(state.mu);
  // flock belongs to the open file description, so opening the file a second time in this process
  // would wait for the first. A nested call therefore only counts, and its false result says that
  // its release must not close the descriptor.
  if (state.depth > 0) {
    ++state.depth;
    return false;
  }
  auto dir = profile_dir();
  if (!dir) {
    state.depth = 1;
    return true;
  }
  const fs::path path = *dir / "secrets.lock";
  // O_CLOEXEC keeps a program started from here from inheriting the descriptor and the lock with
  // it. O_NOFOLLOW makes the open fail on a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.depth = 1;  // nothing can be locked; go on as the store's own mutex allows
    return true;
  }
  const auto start = runtime::now();
  bool noticed = false;
  // Polls instead of blocking so that the notice can be given during the wait: with 50 ms pauses
  // it comes after about 100 tries, and once per wait. An interrupted call is repeated without a
  // pause.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;  // locking unsupported here: hold the file open anyway
    if (!noticed && runtime::now() - start >= kBusyNotice) {
      runtime::emit("profile", runtime::EventLevel::notice, "nilvo: secrets lock busy \xE2\x80\x94 waiting for it");
      noticed = true;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  state.depth = 1;
  state.fd = fd;
  return true;
}

void unlock_secrets_file(bool outermost) {
  auto& state = lock_state();
  std::lock_guard guard(state.mu);
  const auto previous = state.depth;
  if (state.depth > 0) --state.depth;
  // With one nested call the depth is 2: the nested release takes it to 1 and keeps the
  // descriptor, then the outermost takes it to 0 and closes it. Nested holders have to release
  // first.
  if (previous < 2 && outermost && state.fd >= 0) {
    // The file stays: deleting it could let a waiter lock a name that no longer exists.
    ::flock(state.fd, LOCK_UN);
    ::close(state.fd);
    state.fd = -1;
  }
}

std::expected<fs::path, ProfileError> secrets_file_path() {
  if (!active_account()) return std::unexpected(ProfileError::locked());
  auto dir = profile_dir();
  if (!dir) return std::unexpected(ProfileError::other(dir.error()));
  return *dir / "secrets.json.enc";
}

std::string serialize_secrets(const SecretsMap& secrets) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, value] : secrets) doc[name] = value;
  std::string out = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Wipe the copies held by the JSON tree.
  for (auto& [name, value] : doc.items()) wipe(value.get_ref<std::string&>());
  return out;
}

std::expected<SecretsMap, ProfileError> load_secrets() {
  // Tested here because read_sealed_file reports a missing file as none even without the key,
  // which would make a locked store look empty.
  if (!held_profile_key()) return std::unexpected(ProfileError::locked());
  auto path = secrets_file_path();
  if (!path) return std::unexpected(path.error());
  auto content = read_sealed_file(*path);
  if (!content) return std::unexpected(content.error());
  SecretsMap secrets;
  if (!*content) return secrets;
  auto doc = parse_json_strict(**content);
  // Wiped before the parse result is tested, so that the error returns are covered too.
  wipe(**content);
  if (!doc) return std::unexpected(ProfileError::other("secrets: " + doc.error().text()));
  if (!doc->is_object()) {
    return std::unexpected(
        ProfileError::other("secrets: " + json_invalid_type(*doc, "a map").text()));
  }
  for (auto& member : doc->members) {
    if (!member.value.is_string()) {
      auto err = json_invalid_type(member.value, "a string").text();
      // Values are in two places at this point: those not yet moved are in doc, the earlier ones
      // in secrets.
      for (auto& m : doc->members) wipe(m.value.string);
      for (auto& [n, v] : secrets) wipe(v);
      return std::unexpected(ProfileError::other("secrets: " + err));
    }
    std::string& slot = secrets[member.key];
    // A name that occurs again finds the earlier value in its slot; that value is wiped and the
    // later one kept.
    wipe(slot);
    slot = std::move(member.value.string);
  }
  return secrets;
}

std::expected<void, ProfileError> save_secrets(const SecretsMap& secrets) {
  // Without the key, write_profile_file would write plain text into a folder that has no marker,
  // so secrets are stopped here.
  if (!held_profile_key()) return std::unexpected(ProfileError::locked());
  std::string text = serialize_secrets(secrets);
  auto path = secrets_file_path();
  if (!path) {
    wipe(text);
    return std::unexpected(path.error());
  }
  auto result = write_profile_file(*path, text);
  wipe(text);
  return result;
}

std::expected<std::optional<std::string>, ProfileError> secrets_get(std::string_view name) {
  // The secrets lock is not taken, so a lookup does not wait for another process.
  std::lock_guard guard(store_mutex());
  auto secrets = load_secrets();
  if (!secrets) return std::unexpected(secrets.error());
  std::optional<std::string> out;
  if (auto it = secrets->find(std::string(name)); it != secrets->end()) out = it->second;
  for (auto& [n, v] : *secrets) wipe(v);
  return out;
}

namespace {

// One read-modify-write cycle under the store mutex and the secrets lock. `change` returns
// false when nothing changed (nothing is saved then).
template <class Change>
std::expected<void, ProfileError> modify_secrets(Change change) {
  // The mutex is taken before the secrets lock, and the load comes after both, so that the edit
  // starts from what another process saved last.
  std::lock_guard guard(store_mutex());
  SecretsFileLock file_lock;
  auto secrets = load_secrets();
  if (!secrets) return std::unexpected(secrets.error());
  // Starts as success, which is the result when `change` altered nothing.
  std::expected<void, ProfileError> result;
  if (change(*secrets)) result = save_secrets(*secrets);
  for (auto& [n, v] : *secrets) wipe(v);
  return result;
}

}  // namespace

std::expected<void, ProfileError> secrets_set(std::string_view name, std::string_view secret) {
  return modify_secrets([&](SecretsMap& secrets) {
    std::string& slot = secrets[std::string(name)];
    wipe(slot);
    slot.assign(secret);
    // Saves even when the new secret equals the old one.
    return true;
  });
}

std::expected<void, ProfileError> secrets_remove(std::string_view name) {
  return modify_secrets([&](SecretsMap& secrets) {
    auto it = secrets.find(std::string(name));
    // Removing an unknown name succeeds without rewriting the file.
    if (it == secrets.end()) return false;
    wipe(it->second);
    secrets.erase(it);
    return true;
  });
}

}  // namespace nilvo::core
