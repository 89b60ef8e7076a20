#include "platform/user_keyring.hpp"

#include <linux/keyctl.h>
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

long find_key(const std::string& description) {
  return ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, kKeyType, description.c_str(), 0);
}

}  // namespace

bool keyring_put(std::string_view description, std::span<const std::uint8_t> payload, std::chrono::seconds lifetime) {
  const std::string name(description);
  const long id = ::syscall(SYS_add_key, kKeyType, name.c_str(), payload.data(), payload.size(),
                            KEY_SPEC_USER_KEYRING);
  if (id < 0) return false;
  bool kept = ::syscall(SYS_keyctl, KEYCTL_SETPERM, id, kPermissions) == 0;
  const auto seconds = lifetime.count() > 0 ? static_cast<unsigned long>(lifetime.count()) : 1UL;
  kept = kept && ::syscall(SYS_keyctl, KEYCTL_SET_TIMEOUT, id, seconds) == 0;
  // A key without its lifetime or its narrow permissions is not kept at all.
  if (!kept) ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, id);
  return kept;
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

}  // namespace nilvo::platform
