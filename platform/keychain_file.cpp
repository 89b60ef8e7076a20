// File-backed keychain: chosen only through NILVO_KEYCHAIN_DIR (or constructed directly).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/keychain.hpp"
#include "platform/unique_fd.hpp"

namespace nilvo::platform {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// Letters, digits, '_', '-' and '.' stay as they are; other bytes become '%' and two hex digits,
// so "a/b" gives "a%2Fb" and a part cannot step into another folder. '%' is escaped as well, which
// keeps different parts from giving the same text.
void encode_part(std::string& out, std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < part.size(); ++i) {
    // A plain char may be negative above 0x7F and would then index kHex out of range; as unsigned,
    // 0xE9 gives %E9.
    const auto c = static_cast<unsigned char>(part[i]);
    // A leading '.' becomes %2E, so no item's file can be named ".." or match the .tmp- names that
    // write creates.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || (c == '.' && i != 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

// encode_part escapes '@' inside the parts, so the one added here marks the border: "a" and "b@c"
// give "a@b%40c", while "a@b" and "c" give "a%40b@c".
std::string FileKeychain::file_name(std::string_view service, std::string_view item) {
  std::string name;
  encode_part(name, service);
  name.push_back('@');
  encode_part(name, item);
  return name;
}

// read, write and remove start here, so the folder's type, owner and mode are checked at each use.
// mkdir makes only the last part of the path; a missing parent is an error.
std::expected<std::filesystem::path, KeychainError> FileKeychain::folder() const {
  const std::string dir = dir_.string();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        KeychainError::other("keychain folder " + dir + ": " + errno_text(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(
        KeychainError::other("keychain folder " + dir + ": " + errno_text(errno)));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return std::unexpected(
        KeychainError::other("keychain folder " + dir + ": not a folder (symbolic links are refused)"));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        KeychainError::other("keychain folder " + dir + ": owned by another user"));
  }
  // Any group or other bit leads to the chmod: 0755 & 077 is 055, so the mode is cut to 0700,
  // while 0700 & 077 is 0 and the call is skipped.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(
        KeychainError::other("keychain folder " + dir + ": " + errno_text(errno)));
  }
  return dir_;
}

std::expected<void, KeychainError> FileKeychain::open(std::string_view service,
                                                      std::string_view item) {
  if (auto ok = KeychainBackend::open(service, item); !ok) return ok;
  // The limit applies to the encoded name, where an escaped byte counts three: 85 such bytes and
  // the '@' make 256 and are refused.
  if (file_name(service, item).size() > 255) {
    return std::unexpected(KeychainError::other("keychain item name too long"));
  }
  return {};
}

std::expected<std::string, KeychainError> FileKeychain::read(std::string_view service,
                                                             std::string_view item) {
  auto dir = folder();
  if (!dir) return std::unexpected(dir.error());
  const std::string path = (*dir / file_name(service, item)).string();
  // The leading :: matters, as a bare open or read would find this class's own methods. With
  // O_NOFOLLOW a link in the last place fails with ELOOP.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::unexpected(KeychainError::not_found());
    if (errno == ELOOP) {
      return std::unexpected(KeychainError::other("keychain item is a symbolic link (refused)"));
    }
    return std::unexpected(KeychainError::other("keychain read: " + errno_text(errno)));
  }
  struct stat st {};
  // Checks the descriptor rather than the path, so the answer is about the very file that is read
  // below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(KeychainError::other("keychain item is not a regular file"));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(KeychainError::other("keychain read: " + errno_text(errno)));
    }
    // End of file. An empty file gives an empty string, not not_found.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, KeychainError> FileKeychain::write(std::string_view service,
                                                       std::string_view item,
                                                       std::string_view secret) {
  auto dir = folder();
  if (!dir) return std::unexpected(dir.error());
  const std::string target = (*dir / file_name(service, item)).string();
  // The temporary file shares the target's folder because rename cannot cross file systems.
  // mkostemp puts the real name into this string, which unlink and rename then use.
  std::string tmp = (*dir / ".tmp-XXXXXX").string();
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mkostemp creates the file 0600
  if (fd.get() < 0) {
    return std::unexpected(KeychainError::other("keychain write: " + errno_text(errno)));
  }
  // The error number comes in by value because unlink may change errno.
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(KeychainError::other("keychain write: " + errno_text(err)));
  };
  std::size_t done = 0;
  while (done < secret.size()) {
    const ssize_t n = ::write(fd.get(), secret.data() + done, secret.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may be partial: after 6 of 10 bytes the next call starts at offset 6 with 4 left.
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that a crash does not leave the item's name on a
  // file whose contents never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // release gives up ownership first, so the descriptor is not closed twice; close can still
  // report a late write error.
  if (::close(fd.release()) != 0) return fail(errno);
  // Replaces an existing item in one step: a reader opens either the old file or the complete new
  // one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<void, KeychainError> FileKeychain::remove(std::string_view service,
                                                        std::string_view item) {
  auto dir = folder();
  if (!dir) return std::unexpected(dir.error());
  const std::string path = (*dir / file_name(service, item)).string();
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return std::unexpected(KeychainError::not_found());
    return std::unexpected(KeychainError::other("keychain delete: " + errno_text(errno)));
  }
  return {};
}

}  // namespace nilvo::platform
