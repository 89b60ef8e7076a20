/*
 * Replaces files whole through a temporary sibling and a rename, reads files under a size limit,
 * and creates folders with mode 0700. Failed system calls go through sys_fail, which turns errno
 * into a FileError naming the operation and the path. A write runs in a fixed order: create, set
 * mode, write, flush, close, rename, flush the folder. Until the rename the target is not touched.
 */
#include "core/atomic_file.hpp"

#include "core/crypto.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nilvo::core {
namespace fs = std::filesystem;

namespace {

std::unexpected<FileError> sys_fail(int err, std::string_view op, const fs::path& path) {
  std::error_code ec(err, std::generic_category());
  return std::unexpected(FileError{ec, std::string(op) + " " + path.string() + ": " + ec.message()});
}

// write() may take fewer bytes than asked, so the loop moves on by what was taken. A false return
// leaves errno for the caller; empty input succeeds without a write.
bool write_all(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

int fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems refuse fsync on folders; that is not a failure of the write.
  return err == EINVAL || err == EBADF ? 0 : err;
}

}  // namespace

FileResult<void> write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                                   AtomicWriteOptions options) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // The temporary file sits in the target's own folder because rename() cannot cross file
    // systems. For `a.txt` the name is `.a.txt.tmp-` and 16 hex digits.
    tmp = dir / ("." + target.filename().string() + ".tmp-" + hex_encode(random_bytes(8)));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) return sys_fail(errno, "create", tmp);
  }
  if (fd < 0) return sys_fail(EEXIST, "create", tmp);
  platform::UniqueFd file(fd);
  // errno arrives as an argument, so it is read before close() and unlink() can change it.
  auto abandon = [&](int err, std::string_view op) {
    ::close(file.release());
    ::unlink(tmp.c_str());
    return sys_fail(err, op, op == "rename" ? target : tmp);
  };
  // The mode given to open() is reduced by the umask; set it exactly.
  if (::fchmod(fd, options.mode) != 0) return abandon(errno, "chmod");
  if (!write_all(fd, bytes.data(), bytes.size())) return abandon(errno, "write");
  if (options.sync && ::fsync(fd) != 0) return abandon(errno, "fsync");
  // Some file systems report a failed write at close(), so its result decides whether the rename
  // may happen.
  if (::close(file.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sys_fail(err, "close", tmp);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sys_fail(err, "rename", target);
  }
  // The rename changes the folder, not the file, so it needs its own flush to survive a power
  // loss. The target already holds the new bytes here.
  if (options.sync) {
    if (int err = fsync_dir(dir); err != 0) return sys_fail(err, "fsync", dir);
  }
  return {};
}

FileResult<void> write_file_atomic(const fs::path& target, std::string_view bytes,
                                   AtomicWriteOptions options) {
  return write_file_atomic(target, as_bytes(bytes), options);
}

FileResult<std::vector<std::uint8_t>> read_file_bytes(const fs::path& path, std::uint64_t max_bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sys_fail(errno, "read", path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return sys_fail(errno, "read", path);
  if (S_ISDIR(st.st_mode)) return sys_fail(EISDIR, "read", path);
  std::vector<std::uint8_t> out;
  // The reported size saves reading a file that is too large, but it is a hint: files under /proc
  // can report 0 and a file can grow, so the loop checks the limit again.
  if (st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return sys_fail(EFBIG, "read", path);
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno, "read", path);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return sys_fail(EFBIG, "read", path);
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

FileResult<std::string> read_file_text(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = read_file_bytes(path, max_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

FileResult<void> ensure_private_dir(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return sys_fail(errno, "stat", dir);
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      struct stat pst{};
      // An existing parent is accepted as it is; the owner, type and mode checks apply to `dir`
      // and to parents missing at this point.
      if (::lstat(parent.c_str(), &pst) != 0) {
        if (errno != ENOENT) return sys_fail(errno, "stat", parent);
        if (auto r = ensure_private_dir(parent); !r) return r;
      }
    }
    // EEXIST means the name was taken since the first lstat(), so the second one fetches what is
    // really there for the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys_fail(errno, "create", dir);
    if (::lstat(dir.c_str(), &st) != 0) return sys_fail(errno, "stat", dir);
  }
  if (S_ISLNK(st.st_mode)) return sys_fail(ELOOP, "open", dir);
  if (!S_ISDIR(st.st_mode)) return sys_fail(ENOTDIR, "open", dir);
  if (st.st_uid != ::geteuid()) return sys_fail(EACCES, "open", dir);
  if ((st.st_mode & 07777) != 0700) {
    // Through a descriptor opened without following links, so a swap cannot redirect it.
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return sys_fail(errno, "open", dir);
    if (::fchmod(fd.get(), 0700) != 0) return sys_fail(errno, "chmod", dir);
  }
  return {};
}

FileResult<fs::path> make_private_temp_dir(const fs::path& parent, std::string_view prefix) {
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp() replaces the X's in place, so `templ` must be writable and holds the final name
  // afterwards.
  if (::mkdtemp(templ.data()) == nullptr) return sys_fail(errno, "create", templ);
  return fs::path(templ);
}

}  // namespace nilvo::core
