// Programs this process starts hold only standard input, output and error: a descriptor opened
// without close-on-exec (a listening socket, a file) stays behind; and close_on_exec marks one.
// They start with no signal blocked and SIGPIPE at its default, whatever this thread blocks and
// this process ignores.
#include "platform/descriptors.hpp"

#include "tests/testkit/child_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nilvo::platform {
namespace {

namespace fs = std::filesystem;

const bool kChild = testkit::report_if_child();

TEST(ChildProcesses, StartWithOnlyTheStandardDescriptors) {
  ASSERT_FALSE(kChild);
  const fs::path dir = fs::temp_directory_path() / ("nilvo-spawn-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int file = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  struct Case {
    ChildIo io;
    std::string out;  // what descriptor 1 refers to; "" for the test's own
  } cases[] = {{{}, ""}, {{.out = ChildIo::kDevNull, .err = ChildIo::kDevNull}, "/dev/null"}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path report_file = dir / ("report" + std::to_string(n++));
    ::setenv(testkit::kChildReportVar, report_file.c_str(), 1);
    auto pid = spawn_child({testkit::self_path(), "one word", "$(two)"}, c.io);
    ::unsetenv(testkit::kChildReportVar);
    ASSERT_TRUE(pid) << pid.error();
    ::waitpid(*pid, nullptr, 0);
    auto report = testkit::read_child_report(report_file);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{"one word", "$(two)"}));
    std::vector<int> held;
    for (const auto& [fd, target] : report->fds) held.push_back(fd);
    EXPECT_EQ(held, (std::vector<int>{0, 1, 2})) << ::testing::PrintToString(report->fds);
    EXPECT_EQ(report->fds[0], "/dev/null");
    if (!c.out.empty()) {
      EXPECT_EQ(report->fds[1], c.out);
    }
  }

  auto missing = spawn_child({(dir / "no-such-program").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "start " + (dir / "no-such-program").string() + ": No such file or directory");
  EXPECT_EQ(spawn_child({}).error(), "start: no program");

  EXPECT_EQ(::fcntl(file, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(close_on_exec(file));
  EXPECT_NE(::fcntl(file, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(close_on_exec(file)) << "already marked";
  ::close(file);
  EXPECT_FALSE(close_on_exec(file)) << "not open";
  ::close(listener);
  fs::remove_all(dir);
}

TEST(ChildProcesses, StartWithNoSignalBlockedAndSigpipeAtItsDefault) {
  ASSERT_FALSE(kChild);
  const fs::path dir = fs::temp_directory_path() / ("nilvo-spawn-signals-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // As the programs run: SIGPIPE ignored, and a thread that blocks signals (here SIGUSR1 and
  // SIGTERM) starting the child; SIGHUP ignored stays ignored (nohup's choice is kept).
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  const auto old_hup = std::signal(SIGHUP, SIG_IGN);
  const fs::path report_file = dir / "report";
  ::setenv(testkit::kChildReportVar, report_file.c_str(), 1);
  auto pid = spawn_child({testkit::self_path()});
  ::unsetenv(testkit::kChildReportVar);
  std::signal(SIGHUP, old_hup);
  std::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(pid) << pid.error();
  ::waitpid(*pid, nullptr, 0);
  auto report = testkit::read_child_report(report_file);
  ASSERT_TRUE(report);
  const auto bit = [](int signal) { return std::uint64_t{1} << (signal - 1); };
  EXPECT_EQ(report->signals.blocked, 0u) << std::hex << report->signals.blocked;
  EXPECT_EQ(report->signals.ignored & bit(SIGPIPE), 0u) << std::hex << report->signals.ignored;
  EXPECT_NE(report->signals.ignored & bit(SIGHUP), 0u) << std::hex << report->signals.ignored;
  fs::remove_all(dir);
}

// A folder's send holds every offered file open at once: under a desktop session's usual soft
// limit, well below a folder's 4,096 entries, the program takes what the hard limit allows.
TEST(OpenFileLimit, SoftLimitRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 2048) GTEST_SKIP() << "hard limit " << before.rlim_max;
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const std::uint64_t now = raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  const rlim_t want = before.rlim_max == RLIM_INFINITY ? 1048576 : std::min<rlim_t>(before.rlim_max, 1048576);
  EXPECT_EQ(after.rlim_cur, want);
  EXPECT_EQ(now, static_cast<std::uint64_t>(want));
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  std::vector<int> open;
  for (int i = 0; i < 1500; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    open.push_back(fd);
  }
  EXPECT_EQ(open.size(), 1500u) << "opening stopped at the old limit";
  for (int fd : open) ::close(fd);
  // A limit already at its ceiling is left as it is.
  EXPECT_EQ(raise_open_file_limit(), static_cast<std::uint64_t>(want));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace nilvo::platform
