#include "platform/named_mutex.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nilvo::platform {

namespace {

int open_marker(const std::filesystem::path& lock_file) {
  return ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int lock_retrying(int fd, int op) {
  int rc;
  while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
  }
  return rc;
}

}  // namespace

bool hold_running_marker(const std::filesystem::path& lock_file) {
  const int fd = open_marker(lock_file);
  if (fd < 0) return false;
  if (lock_retrying(fd, LOCK_SH) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor is kept open on purpose: the lock lasts as long as the process
}

bool running_marker_held(const std::filesystem::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = lock_retrying(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace nilvo::platform
