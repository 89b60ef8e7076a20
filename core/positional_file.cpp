/*
 * Reads and writes files by offset over a POSIX descriptor, and can enlarge the process's
 * descriptor table ahead of use. Offsets and lengths are checked against off_t before they are
 * cast: too large a one reads as the end of the file, but fails with EFBIG when writing or setting
 * the length. Reads and writes may move fewer bytes than asked and report the count, so a caller
 * that needs them all has to loop.
 */
#include "core/positional_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace nilvo::core {
namespace {

// O_CLOEXEC keeps the descriptor out of programs this process starts. The mode matters only when
// `flags` has O_CREAT.
std::expected<std::unique_ptr<FdFile>, IoError> open_fd(const std::filesystem::path& p,
                                                         int flags) {
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return std::make_unique<FdFile>(fd);
}

// off_t is signed, so a larger value would turn negative in the cast.
bool offset_fits(std::uint64_t offset) {
  return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

}  // namespace

std::expected<std::unique_ptr<FdFile>, IoError> FdFile::open_read(const std::filesystem::path& p) {
  return open_fd(p, O_RDONLY);
}

std::expected<std::unique_ptr<FdFile>, IoError> FdFile::open_write(
    const std::filesystem::path& p) {
  return open_fd(p, O_RDWR | O_CREAT);
}

FdFile::~FdFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, IoError> FdFile::read_at(std::span<std::uint8_t> buf,
                                                    std::uint64_t offset) {
  if (buf.empty() || !offset_fits(offset)) return 0;
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(IoError::last_os_error());
  }
}

bool FdFile::on_memory_file_system() {
  // Relaxed order is enough: threads that ask at the same time store their own answer, and no
  // other data depends on this value. A failed fstatfs is remembered as "not in memory".
  auto known = memory_backed_.load(std::memory_order_relaxed);
  if (known < 0) {
    struct statfs st {};
    known = ::fstatfs(fd_, &st) == 0 && (st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC) ? 1 : 0;
    memory_backed_.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

std::optional<std::size_t> FdFile::read_cached_at(std::span<std::uint8_t> buf, std::uint64_t offset) {
  if (buf.empty() || !offset_fits(offset)) return 0;
  struct iovec piece {buf.data(), buf.size()};
  for (;;) {
    // preadv2 is used because pread takes no flags, and RWF_NOWAIT is one.
    ssize_t n = ::preadv2(fd_, &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The file system must be checked before the plain read below: on a disk file system without
    // RWF_NOWAIT that read could wait for the device.
    if (errno == EOPNOTSUPP && on_memory_file_system()) break;
    return std::nullopt;  // EAGAIN: not all in memory (the read started the read-ahead)
  }
  auto n = read_at(buf, offset);
  if (!n) return std::nullopt;
  return *n;
}

std::expected<std::size_t, IoError> FdFile::write_at(std::span<const std::uint8_t> buf,
                                                     std::uint64_t offset) {
  if (!offset_fits(offset)) return std::unexpected(IoError::from_errno(EFBIG));
  for (;;) {
    ssize_t n = ::pwrite(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(IoError::last_os_error());
  }
}

std::expected<void, IoError> FdFile::set_len(std::uint64_t len) {
  if (!offset_fits(len)) return std::unexpected(IoError::from_errno(EFBIG));
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(len)) == 0) return {};
    if (errno == EINTR) continue;
    return std::unexpected(IoError::last_os_error());
  }
}

std::expected<void, IoError> FdFile::presize(std::uint64_t len) {
  // A length set with ftruncate takes no room: a sparse file that the disk cannot hold fails
  // only at the write that finds it full, perhaps hours into a transfer. When the file system
  // tells neither the file's blocks nor its free space, the length is set as asked.
  struct stat st {};
  struct statvfs vfs {};
  if (::fstat(fd_, &st) == 0 && ::fstatvfs(fd_, &vfs) == 0) {
    // st_blocks counts units of 512 bytes, whatever the file system's own block size.
    const auto held = static_cast<std::uint64_t>(st.st_blocks) * 512;
    const auto free = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    // Asking for 10 GiB with 4 GiB held needs 6 more, so 5 GiB free fails before the length is
    // touched. The first comparison keeps the subtraction from wrapping when the file already
    // holds more than `len`.
    if (len > held && len - held > free) return std::unexpected(IoError::from_errno(ENOSPC));
  }
  return set_len(len);
}

std::expected<void, IoError> FdFile::sync_all() {
  if (::fsync(fd_) == 0) return {};
  return std::unexpected(IoError::last_os_error());
}

std::expected<void, IoError> FdFile::sync_data() {
  if (::fdatasync(fd_) == 0) return {};
  return std::unexpected(IoError::last_os_error());
}

void reserve_descriptors(std::size_t count) {
  if (count == 0) return;
  // The lowest free number: the table's use so far (descriptors are handed out lowest first).
  const int base = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return;
  // With base 10 and a count of 4096 this is 4106; under a descriptor limit of 1024 it then
  // becomes 1023, the highest number allowed.
  std::uint64_t want = static_cast<std::uint64_t>(base) + count;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > 0)
    want = std::min<std::uint64_t>(want, lim.rlim_cur - 1);
  // fcntl takes the number as an int.
  want = std::min<std::uint64_t>(want, static_cast<std::uint64_t>(std::numeric_limits<int>::max()));
  // The caps may have brought `want` down to `base` or below, where the table already reaches.
  if (want > static_cast<std::uint64_t>(base)) {
    // The duplicate gets the lowest free number from `want` up, which forces the table to that
    // size; closing it does not shrink the table.
    const int high = ::fcntl(base, F_DUPFD_CLOEXEC, static_cast<int>(want));
    if (high >= 0) ::close(high);
  }
  ::close(base);
}

}  // namespace nilvo::core
