#include "platform/descriptors.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>

extern char** environ;

namespace nilvo::platform {

std::uint64_t raise_open_file_limit() {
  constexpr rlim_t kCeiling = 1048576;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? kCeiling : std::min(lim.rlim_max, kCeiling);
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return static_cast<std::uint64_t>(lim.rlim_cur);
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = want;
  return static_cast<std::uint64_t>(::setrlimit(RLIMIT_NOFILE, &lim) == 0 ? want : before);
}

bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

namespace {

void child_descriptor(posix_spawn_file_actions_t& actions, int target, int source) {
  if (source == ChildIo::kDevNull) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
  } else if (source != ChildIo::kInherit) {
    posix_spawn_file_actions_adddup2(&actions, source, target);
  }
}

}  // namespace

short reset_child_signals(posix_spawnattr_t& attr) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

std::expected<pid_t, std::string> spawn_child(const std::vector<std::string>& argv, ChildIo io,
                                              const ChildPlace& place) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::string("start: no program"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  child_descriptor(actions, 1, io.out);
  child_descriptor(actions, 2, io.err);
  // Whatever a library of this process opened without close-on-exec stays behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!place.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, place.working_dir.c_str());
  short flags = reset_child_signals(attr);
  if (place.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("start " + argv.front() + ": " + std::generic_category().message(rc));
  return pid;
}

}  // namespace nilvo::platform
