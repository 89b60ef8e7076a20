/*
 * Derives the profile key from an account key and a salt kept on the device, and holds it in one
 * process-wide cell together with its account. derive_profile_key fills or empties the cell;
 * held_profile_key gives out a copy only while the cell's account is still the active one, so a
 * switch of account hides the key even before the cell is emptied. The profile.meta.json functions
 * stand apart: they need an active account but no key.
 */
#include "core/profile_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "core/userdirs.hpp"
#include "runtime/events.hpp"

namespace nilvo::core {

namespace fs = std::filesystem;

namespace {

// The profile-key cell.
struct KeyCell {
  std::shared_mutex mu;
  KeyBytes key{};
  std::uint32_t gen = 0;
  std::optional<std::string> account;  // none: no key held
};

// Built at first use, which the language makes thread-safe for a local static.
KeyCell& key_cell() {
  static KeyCell cell;
  return cell;
}

void empty_cell() {
  auto& cell = key_cell();
  std::unique_lock lock(cell.mu);
  secure_zero(cell.key);
  cell.gen = 0;
  cell.account.reset();
}

// Reads or (when `create`) creates the 32-byte device salt; none leaves the profile locked.
std::optional<KeyBytes> device_salt(const fs::path& root, bool create) {
  const fs::path path = root / "device_salt";
  // Only for exactly 32 bytes: the copy runs the whole length of `bytes`, and more would write
  // past the array.
  auto to_salt = [](const std::vector<std::uint8_t>& bytes) {
    KeyBytes salt{};
    std::copy(bytes.begin(), bytes.end(), salt.begin());
    return salt;
  };
  auto existing = read_file_bytes(path, 1 << 20);
  if (existing) {
    // A file of any other size is reported and left in place. Replacing it would give the same
    // account a different profile key.
    if (existing->size() == 32) {
      auto salt = to_salt(*existing);
      secure_zero(*existing);
      return salt;
    }
    runtime::emit("profile", runtime::EventLevel::error, "nilvo: device_salt is corrupt (" + std::to_string(existing->size()) + " bytes)");
    return std::nullopt;
  }
  if (existing.error().not_found() && !create) return std::nullopt;
  // Only a file known to be absent may be created; after any other read error a salt may well
  // exist.
  if (!existing.error().not_found()) {
    runtime::emit("profile", runtime::EventLevel::error,
                  "nilvo: device_salt unreadable (" + existing.error().code.message() +
                      ") \xE2\x80\x94 profile stays locked");
    return std::nullopt;
  }
  KeyBytes fresh = random_array<32>();
  // O_EXCL lets just one process create the file, and mode 0600 keeps other users out.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved at once, since later calls may change errno.
    const int err = errno;
    if (err == EEXIST) {  // another process won the race
      // The winner's salt has to be used, or the two processes would derive different keys. If it
      // is not yet fully written, the size check fails and this call gives none.
      auto again = read_file_bytes(path, 1 << 20);
      secure_zero(fresh);
      if (again && again->size() == 32) {
        auto salt = to_salt(*again);
        secure_zero(*again);
        return salt;
      }
      return std::nullopt;
    }
    secure_zero(fresh);
    runtime::emit("profile", runtime::EventLevel::error, "nilvo: cannot create device_salt: " + std::system_category().message(err));
    return std::nullopt;
  }
  // Flushed before the salt is used, so that no key rests on bytes still waiting to reach the
  // disk.
  const bool ok = write_fully(fd, fresh.data(), fresh.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    std::error_code ignored;
    // A partly written file would count as corrupt on every later call.
    fs::remove(path, ignored);
    secure_zero(fresh);
    return std::nullopt;
  }
  return fresh;
}

}  // namespace

AccountKey::~AccountKey() { secure_zero(key); }
HeldProfileKey::~HeldProfileKey() { secure_zero(key); }

// HKDF takes the device salt as its salt and the account key as its input, so the same account key
// gives different profile keys under different salts. The cell is not touched.
std::optional<KeyBytes> profile_key_of(const AccountKey& input, bool create_salt) {
  auto root = config_root();
  if (!root) return std::nullopt;
  auto salt = device_salt(*root, create_salt);
  if (!salt) return std::nullopt;
  auto derived = hkdf_sha256(ByteView(*salt), ByteView(input.key), as_bytes(kProfileKeyLabel), 32);
  secure_zero(*salt);
  if (!derived || derived->size() != 32) return std::nullopt;
  KeyBytes out{};
  std::copy(derived->begin(), derived->end(), out.begin());
  secure_zero(*derived);
  return out;
}

void derive_profile_key(const AccountKey& input) {
  if (!input.account) {
    empty_cell();
    return;
  }
  // The account may have changed since `input` was made; a key that comes too late must not be
  // installed.
  const auto active = active_account();
  if (!active || *active != *input.account) {
    runtime::emit("profile", runtime::EventLevel::notice, "nilvo: profile key for a no-longer-active account \xE2\x80\x94 discarded");
    empty_cell();
    return;
  }
  // Derived before the lock is taken, since it reads files and may wait for an fsync; readers of
  // the cell are not held up.
  auto derived = profile_key_of(input, true);
  if (!derived) {
    empty_cell();
    return;
  }
  auto& cell = key_cell();
  {
    // Key, generation and account change under one exclusive lock, so no reader can pair the new
    // key with the old account.
    std::unique_lock lock(cell.mu);
    secure_zero(cell.key);
    cell.key = *derived;
    cell.gen = input.gen;
    cell.account = input.account;
  }
  secure_zero(*derived);
}

std::optional<HeldProfileKey> held_profile_key() {
  auto& cell = key_cell();
  std::shared_lock lock(cell.mu);
  if (!cell.account) return std::nullopt;
  const auto active = active_account();  // account lock inside the key lock (never reversed)
  if (!active || *active != *cell.account) return std::nullopt;
  HeldProfileKey held;
  held.key = cell.key;
  held.gen = cell.gen;
  return held;
}

void write_profile_meta(std::string_view signal) {
  if (!active_account()) return;
  auto dir = profile_dir();
  if (!dir) return;
  // The ordered form keeps "signal" before "v": for "x" the file holds {"signal":"x","v":1}.
  // Invalid UTF-8 is replaced on output, where the default handler would throw.
  nlohmann::ordered_json meta;
  meta["signal"] = std::string(signal);
  meta["v"] = 1;
  (void)replace_file(*dir / "profile.meta.json", "profile.meta.tmp", meta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// An unreadable file, broken JSON, a value that is no string and an empty one all give none; "v"
// is not looked at.
std::optional<std::string> read_profile_meta_signal() {
  if (!active_account()) return std::nullopt;
  auto dir = profile_dir();
  if (!dir) return std::nullopt;
  auto text = read_file_text(*dir / "profile.meta.json");
  if (!text) return std::nullopt;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("signal");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  auto signal = it->get<std::string>();
  if (signal.empty()) return std::nullopt;
  return signal;
}

}  // namespace nilvo::core
