#include "platform/browser_launch.hpp"

#include "platform/settings.hpp"
#include "runtime/blocking_pool.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace nilvo::platform {

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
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
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected("start " + argv.front() + ": " + std::generic_category().message(rc));
  }
  // The child is reaped by a job of the blocking pool (waiting for a process is blocking work);
  // with no pool to be had it is left to the process's end.
  (void)runtime::BlockingPool::global().submit([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

std::expected<BrowserLaunch, std::string> open_browser(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected(std::string("not a web URL"));
  }
  std::string program = "xdg-open";
  if (auto cmd = browser_command_setting()) {
    if (*cmd == "none") return BrowserLaunch::Skipped;
    program = std::move(*cmd);
  }
  auto started = spawn_detached({program, std::string(url)});
  if (!started) return std::unexpected(started.error());
  return BrowserLaunch::Started;
}

}  // namespace nilvo::platform
