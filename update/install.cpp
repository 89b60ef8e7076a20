/*
 * Starts an installer that was staged earlier, after checking that its contents are still the ones
 * recorded at download. run_staged_installer opens the path once, and the type check, the hash and
 * the start all use that one descriptor, so replacing the path in between does not change which
 * file runs. start_descriptor then hands the descriptor to a child process and returns without
 * waiting for it.
 */
#include "update/install.hpp"

#include "core/crypto.hpp"
#include "platform/descriptors.hpp"

#include <cerrno>
#include <spawn.h>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nilvo::update {

namespace {

std::string system_text(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::generic_category().message(err);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The descriptor the child executes: placed at 3, the only one above the standard three, and
// named through /proc/self/fd so that a script's interpreter can open it as well.
constexpr int kChildFd = 3;

std::expected<void, std::string> start_descriptor(int fd, const std::filesystem::path& path) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The order matters: the duplicate goes to 3 before everything from 4 up is closed, as fd itself
  // is usually among those.
  posix_spawn_file_actions_adddup2(&actions, fd, kChildFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kChildFd + 1);
  // Its own process group: the installer outlives this program's exit and its terminal signals.
  posix_spawnattr_setpgroup(&attr, 0);
  // setflags replaces the whole set, so the signal flags and the process group flag go in
  // together.
  posix_spawnattr_setflags(&attr, static_cast<short>(platform::reset_child_signals(attr) | POSIX_SPAWN_SETPGROUP));
  const std::string program = "/proc/self/fd/" + std::to_string(kChildFd);
  std::vector<char*> args{const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno. Zero means the child was
  // started, not that the installer succeeded.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(system_text("start", path, rc));
  return {};
}

}  // namespace

// ASCII case is ignored, so a digest published as "AB..." matches a computed "ab...".
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Reads from the current offset to the end and leaves the offset there, so a second call on the
// same descriptor would hash nothing unless it is rewound.
std::expected<std::string, std::string> sha256_of_descriptor(int fd) {
  core::Sha256 hasher;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::generic_category().message(errno));
    if (n == 0) break;
    hasher.update(core::ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
  const auto digest = hasher.finish();
  return core::hex_encode(core::ByteView(digest.data(), digest.size()));
}

std::expected<void, std::string> run_staged_installer(const std::optional<StagedInstaller>& staged,
                                                      const std::filesystem::path& ready_path) {
  // The comparison is purely textual: "/a/./b" equals "/a/b", but symbolic links are not resolved.
  if (!staged || staged->path.lexically_normal() != ready_path.lexically_normal())
    return std::unexpected(std::string("installer was not staged by this session"));
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(staged->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(system_text("open", staged->path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_text("stat", staged->path, errno));
  // A directory can also be opened read-only, so the type is checked here. No system call failed,
  // hence the explicit EINVAL for the text.
  if (!S_ISREG(st.st_mode)) return std::unexpected(system_text("open", staged->path, EINVAL));
  auto digest = sha256_of_descriptor(fd);
  if (!digest) return std::unexpected("read " + staged->path.string() + ": " + digest.error());
  if (!same_digest(*digest, staged->sha256))
    return std::unexpected(std::string("staged installer changed after it was verified"));
  // The child holds its own duplicate, so closer can close this one on return.
  return start_descriptor(fd, staged->path);
}

}  // namespace nilvo::update
