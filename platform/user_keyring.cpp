#include "platform/user_keyring.hpp"

#include "platform/settings.hpp"

#include <linux/keyctl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nilvo::platform {

namespace {

constexpr const char* kKeyType = "user";

// Possessor: everything; this user: view, read and search (so that another of the user's
// programs, whose session keyring may not link the user keyring, finds and reads it). The
// permission bits of keyctl(2) (the kernel's header leaves them to the C library's).
constexpr std::uint32_t kPossessorAll = 0x3f000000;
constexpr std::uint32_t kUserView = 0x00010000;
constexpr std::uint32_t kUserRead = 0x00020000;
constexpr std::uint32_t kUserSearch = 0x00080000;
constexpr std::uint32_t kPermissions = kPossessorAll | kUserView | kUserRead | kUserSearch;

long keyring() { return session_keyring_setting() ? KEY_SPEC_SESSION_KEYRING : KEY_SPEC_USER_KEYRING; }

// The kernel's refusal in words: a full quota says so (its own text speaks of a disk).
std::string refusal(int err) {
  if (err == EDQUOT) return "the user's quota of kernel keys is full";
  return std::strerror(err);
}

long find_key(const std::string& description) {
  return ::syscall(SYS_keyctl, KEYCTL_SEARCH, keyring(), kKeyType, description.c_str(), 0);
}

}  // namespace

std::expected<void, std::string> keyring_put(std::string_view description, std::span<const std::uint8_t> payload,
                                             std::chrono::seconds lifetime) {
  const std::string name(description);
  // Made in the session keyring, which this process possesses, so that it may set the key's
  // lifetime and permissions; then moved to the user keyring. Made there directly, a key of a
  // login session whose keyring does not link the user keyring (pam_keyinit's) would stay with
  // the kernel's defaults: readable by nobody, kept for good.
  const long id = ::syscall(SYS_add_key, kKeyType, name.c_str(), payload.data(), payload.size(), KEY_SPEC_SESSION_KEYRING);
  if (id < 0) return std::unexpected(refusal(errno));
  const auto seconds = lifetime.count() > 0 ? static_cast<unsigned long>(lifetime.count()) : 1UL;
  bool kept = ::syscall(SYS_keyctl, KEYCTL_SETPERM, id, kPermissions) == 0 &&
              ::syscall(SYS_keyctl, KEYCTL_SET_TIMEOUT, id, seconds) == 0;
  // Linked into the user keyring, it takes the place of an earlier key of that description there.
  if (kept && keyring() == KEY_SPEC_USER_KEYRING) {
    kept = ::syscall(SYS_keyctl, KEYCTL_LINK, id, KEY_SPEC_USER_KEYRING) == 0;
    if (kept) ::syscall(SYS_keyctl, KEYCTL_UNLINK, id, KEY_SPEC_SESSION_KEYRING);
  }
  if (!kept) {
    const int err = errno;
    // A key without its lifetime, its narrow permissions or its place is not kept at all.
    ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, id);
    return std::unexpected(refusal(err));
  }
  return {};
}

std::optional<std::string> keyring_get(std::string_view description) {
  const long id = find_key(std::string(description));
  if (id < 0) return std::nullopt;
  std::string out(256, '\0');
  for (;;) {
    const long n = ::syscall(SYS_keyctl, KEYCTL_READ, id, out.data(), out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) <= out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    ::explicit_bzero(out.data(), out.size());  // grew between the calls: read again
    out.assign(static_cast<std::size_t>(n), '\0');
  }
}

void keyring_drop(std::string_view description) {
  const long id = find_key(std::string(description));
  if (id >= 0) ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, id);
}

std::vector<MemoryFolderCandidate> memory_folder_candidates() {
  std::vector<MemoryFolderCandidate> out;
  if (auto runtime = xdg_runtime_dir()) out.push_back({*runtime, *runtime / "nilvo"});
  const std::filesystem::path shm = "/dev/shm";
  out.push_back({shm, shm / ("nilvo-" + std::to_string(::geteuid()))});
  return out;
}

bool on_memory_filesystem(const std::filesystem::path& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return false;
  return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
}

}  // namespace nilvo::platform
