#include "core/account_key_memory.hpp"

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/userdirs.hpp"
#include "platform/user_keyring.hpp"
#include "runtime/clock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace nilvo::core {

namespace fs = std::filesystem;

namespace {

// Keyring payload: the 32 key bytes, the generation (4 bytes, little-endian), then the service
// URL. A file in memory holds the same after the Unix time it ends at (8 bytes, little-endian).
constexpr std::size_t kHead = 32 + 4;
constexpr std::size_t kUntil = 8;
constexpr std::string_view kFilePrefix = "account-key-";

// 32 hex digits naming the profile (root and account), so that two profiles of one user never
// share an entry and neither the keyring nor the folder shows the account.
std::optional<std::string> profile_digest(std::string_view account) {
  auto root = config_root();
  if (!root || account.empty()) return std::nullopt;
  std::string named = root->string();
  named.push_back('\0');
  named.append(account);
  const auto digest = sha256(named);
  return hex_encode(ByteView(digest.data(), 16));
}

std::string entry_name(const std::string& digest) { return "nilvo:account-key:" + digest; }

std::uint64_t read_le(std::string_view bytes, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
  return v;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The key a payload holds when it was kept from `service`.
std::optional<AccountKey> parse_payload(std::string_view payload, std::string_view account, std::string_view service) {
  if (payload.size() != kHead + service.size() || payload.substr(kHead) != service) return std::nullopt;
  KeyBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(payload[i]);
  std::optional<AccountKey> out;
  out.emplace(key, static_cast<std::uint32_t>(read_le(payload, 32, 4)), std::string(account));
  secure_zero(key);
  return out;
}

// A folder of this user's alone (not a link, owned by the effective user, no access for others).
bool private_folder(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// The memory folder to keep a key in: the first candidate on a memory file system that is, or
// can be made, this user's private folder; else why none is.
std::expected<fs::path, std::string> writable_memory_folder() {
  std::string why = "no folder in memory";
  for (const auto& c : platform::memory_folder_candidates()) {
    if (!platform::on_memory_filesystem(c.parent)) {
      why = c.parent.string() + " is not in memory";
      continue;
    }
    if (auto made = ensure_private_dir(c.folder); !made) {
      why = made.error().text;
      continue;
    }
    return c.folder;
  }
  return std::unexpected(why);
}

// Removes the kept files in `folder` whose hour has passed (or that are no such file).
void sweep(const fs::path& folder, std::uint64_t now) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kFilePrefix)) continue;
    auto bytes = read_file_text(it->path(), 4096);
    const bool live = bytes && bytes->size() >= kUntil + kHead && read_le(*bytes, 0, kUntil) > now;
    if (bytes) secure_zero(*bytes);
    if (!live) fs::remove(it->path(), ec);
  }
}

// The folder the key went into, or why it could not.
std::expected<fs::path, std::string> keep_in_memory_file(const std::string& digest, std::span<const std::uint8_t> payload) {
  auto folder = writable_memory_folder();
  if (!folder) return std::unexpected(folder.error());
  const auto now = runtime::unix_now();
  sweep(*folder, now);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kUntil + payload.size());
  put_le(bytes, now + static_cast<std::uint64_t>(kAccountKeyLifetime.count()), kUntil);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  // Memory only: there is nothing to flush.
  auto written = write_file_atomic(*folder / (std::string(kFilePrefix) + digest), bytes, {.mode = 0600, .sync = false});
  secure_zero(bytes);
  if (!written) return std::unexpected(written.error().text);
  return *folder;
}

std::optional<AccountKey> kept_in_memory_file(const std::string& digest, std::string_view account,
                                              std::string_view service) {
  for (const auto& c : platform::memory_folder_candidates()) {
    if (!private_folder(c.folder)) continue;
    auto bytes = read_file_text(c.folder / (std::string(kFilePrefix) + digest), 4096);
    if (!bytes) continue;
    std::optional<AccountKey> out;
    if (bytes->size() >= kUntil && read_le(*bytes, 0, kUntil) > runtime::unix_now()) {
      out = parse_payload(std::string_view(*bytes).substr(kUntil), account, service);
    }
    secure_zero(*bytes);
    if (out) return out;
  }
  return std::nullopt;
}

void drop_memory_files(const std::string& digest) {
  for (const auto& c : platform::memory_folder_candidates()) {
    if (!private_folder(c.folder)) continue;
    std::error_code ec;
    fs::remove(c.folder / (std::string(kFilePrefix) + digest), ec);
  }
}

}  // namespace

std::optional<AccountKey> kept_account_key(std::string_view account, std::string_view service) {
  auto digest = profile_digest(account);
  if (!digest) return std::nullopt;
  if (auto payload = platform::keyring_get(entry_name(*digest))) {
    auto out = parse_payload(*payload, account, service);
    secure_zero(*payload);
    if (out) return out;
  }
  return kept_in_memory_file(*digest, account, service);
}

std::optional<std::string> keep_account_key(const AccountKey& key, std::string_view service) {
  if (!key.account) return std::nullopt;
  auto digest = profile_digest(*key.account);
  if (!digest) return std::nullopt;
  std::vector<std::uint8_t> payload(key.key.begin(), key.key.end());
  put_le(payload, key.gen, 4);
  payload.insert(payload.end(), service.begin(), service.end());
  std::optional<std::string> note;
  if (auto put = platform::keyring_put(entry_name(*digest), payload, kAccountKeyLifetime); put) {
    drop_memory_files(*digest);  // an earlier fallback's copy is not needed any more
  } else if (auto folder = keep_in_memory_file(*digest, payload); folder) {
    note = "the kernel keyring cannot keep the account key (" + put.error() + "), so it is kept for an hour in " +
           folder->string() + " (memory only) instead";
  } else {
    note = "the account key cannot be kept (kernel keyring: " + put.error() + "; memory: " + folder.error() +
           "), so every program asks the hub for it again, which hands it out only a few times a minute";
  }
  secure_zero(payload);
  return note;
}

void drop_account_key(std::string_view account) {
  auto digest = profile_digest(account);
  if (!digest) return;
  platform::keyring_drop(entry_name(*digest));
  drop_memory_files(*digest);
}

}  // namespace nilvo::core
