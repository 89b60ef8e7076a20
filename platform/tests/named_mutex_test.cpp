// The running marker: held by this process while it lives, visible to others, shared between
// holders.
#include "platform/named_mutex.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

namespace nilvo::platform {
namespace {

namespace fs = std::filesystem;

TEST(RunningMarker, HeldUntilTheHolderEndsAndSharedBetweenHolders) {
  const fs::path dir = fs::temp_directory_path() / ("nilvo-marker-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path marker = dir / "nilvod-running.lock";
  EXPECT_FALSE(running_marker_held(marker));  // no file yet

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool held = hold_running_marker(marker);
    char c = held ? '1' : '0';
    (void)::write(ready[1], &c, 1);
    ::pause();  // until killed
    std::_Exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  EXPECT_TRUE(running_marker_held(marker));
  EXPECT_TRUE(hold_running_marker(marker));  // a second holder is allowed
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // This process still holds its own shared lock; another process would see it held, but our own
  // exclusive probe on a new descriptor conflicts with it too.
  EXPECT_TRUE(running_marker_held(marker));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nilvo::platform
