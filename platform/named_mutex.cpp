/*
 * Locks whole files through open-file-description locks, either at once or by waiting, and lets
 * other processes test a lock and read the text its holder wrote. RunningMarker::take gets the
 * lock and clears the old text, after which publish may fill the file. Readers open the file on
 * their own descriptor, probe the lock and only then read. Ownership rests in the descriptor, so
 * closing it ends the lock.
 */
#include "platform/named_mutex.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace nilvo::platform {

namespace {

// An open-file-description lock on the whole file: like flock() it belongs to the open file
// (not the process) and goes with its last descriptor, and unlike flock() another process can
// test it without taking it for a moment.
struct flock whole_file(short type) {
  // Zeroing matters: the F_OFD_ commands require l_pid to be 0. A length of 0 covers the file to
  // its end, however far it grows.
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  return lk;
}

bool held_by_another(int fd) {
  // A write lock conflicts with every other lock, so this probe finds any holder. The kernel sets
  // l_type to F_UNLCK when nothing is in the way; a failed call counts as not held.
  auto lk = whole_file(F_WRLCK);
  return ::fcntl(fd, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
}

std::string read_all(int fd) {
  std::string text;
  char buf[512];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    // The size is tested before appending, so the text may pass 65536 a little: with full reads it
    // stops at 66048 bytes.
    if (n <= 0 || text.size() > 64 * 1024) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace

RunningMarker RunningMarker::take(const std::filesystem::path& lock_file) {
  RunningMarker out;
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    out.error_ = std::generic_category().message(errno);
    return out;
  }
  auto lk = whole_file(F_WRLCK);
  int rc;
  while ((rc = ::fcntl(fd.get(), F_OFD_SETLK, &lk)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EAGAIN || errno == EACCES) out.held_elsewhere_ = true;
    else out.error_ = std::generic_category().message(errno);
    return out;
  }
  // What an earlier holder published is no longer true.
  if (::ftruncate(fd.get(), 0) != 0) {
    out.error_ = std::generic_category().message(errno);
    return out;
  }
  // The descriptor is handed over last, so owned() is true only once the lock is held and the old
  // text is gone. Truncating before locking would wipe a live holder's text.
  out.fd_ = std::move(fd);
  return out;
}

std::expected<FileLock, std::string> FileLock::wait(const std::filesystem::path& lock_file) {
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(std::generic_category().message(errno));
  auto lk = whole_file(F_WRLCK);
  int rc;
  while ((rc = ::fcntl(fd.get(), F_OFD_SETLKW, &lk)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return std::unexpected(std::generic_category().message(errno));
  return FileLock(std::move(fd));
}

bool RunningMarker::publish(std::string_view text) {
  if (!owned()) return false;
  // Emptied first so that a shorter text leaves no tail of a longer one. A failure further on can
  // leave the file empty or partly written.
  if (::ftruncate(fd_.get(), 0) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> running_marker_text(const std::filesystem::path& lock_file) {
  UniqueFd fd(::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || !held_by_another(fd.get())) return std::nullopt;
  return read_all(fd.get());
}

bool running_marker_held(const std::filesystem::path& lock_file) {
  UniqueFd fd(::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd && held_by_another(fd.get());
}

}  // namespace nilvo::platform
