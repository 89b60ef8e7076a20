// The running marker: one holder at a time, visible to others with what it published, and free
// again once the holder has ended (however it ended). The file lock: holders in turn.
#include "platform/named_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nilvo::platform {
namespace {

namespace fs = std::filesystem;

TEST(RunningMarker, OneHolderAtATimeWithWhatItPublished) {
  const fs::path dir = fs::temp_directory_path() / ("nilvo-marker-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path marker = dir / "nilvod-running.lock";
  EXPECT_FALSE(running_marker_held(marker));  // no file yet
  EXPECT_EQ(running_marker_text(marker), std::nullopt);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = RunningMarker::take(marker);
    const bool ok = held.owned() && held.publish("127.0.0.1:7777\n");
    char c = ok ? '1' : '0';
    (void)::write(ready[1], &c, 1);
    ::pause();  // until killed
    std::_Exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  EXPECT_TRUE(running_marker_held(marker));
  EXPECT_EQ(running_marker_text(marker), "127.0.0.1:7777\n");
  {
    auto second = RunningMarker::take(marker);
    EXPECT_FALSE(second.owned());
    EXPECT_TRUE(second.held_elsewhere());
    EXPECT_FALSE(second.publish("x")) << "only the holder writes";
  }
  EXPECT_TRUE(running_marker_held(marker)) << "looking does not take it";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // Free once the holder is gone; a new holder starts with an empty text.
  EXPECT_FALSE(running_marker_held(marker));
  auto next = RunningMarker::take(marker);
  ASSERT_TRUE(next.owned()) << next.error();
  EXPECT_EQ(running_marker_text(marker), "") << "held by this process, another descriptor sees it";
  auto again = RunningMarker::take(marker);
  EXPECT_TRUE(again.held_elsewhere()) << "one holder, also within a process";

  auto nowhere = RunningMarker::take(dir / "missing" / "x.lock");
  EXPECT_FALSE(nowhere.owned());
  EXPECT_FALSE(nowhere.held_elsewhere());
  EXPECT_FALSE(nowhere.error().empty());
  fs::remove_all(dir);
}

// A second holder, here another process, waits until the first lets go, then holds it.
TEST(FileLock, TheNextHolderWaitsForTheFirst) {
  const fs::path dir = fs::temp_directory_path() / ("nilvo-file-lock-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "refresh.lock";
  // The child starts before the lock is taken: a forked copy of the holder's descriptor would
  // hold it too.
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    if (::read(go[0], &c, 1) != 1) std::_Exit(1);
    auto second = FileLock::wait(file);
    c = second ? '1' : '0';
    (void)::write(done[1], &c, 1);
    std::_Exit(0);
  }
  ::close(done[1]);
  std::optional<FileLock> first;
  {
    auto taken = FileLock::wait(file);
    ASSERT_TRUE(taken) << taken.error();
    first.emplace(std::move(*taken));
  }
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pollfd pending{done[0], POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the second holder did not wait";
  first.reset();
  char c = 0;
  EXPECT_EQ(::read(done[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  ::waitpid(child, nullptr, 0);
  for (int fd : {go[0], go[1], done[0]}) ::close(fd);

  auto nowhere = FileLock::wait(dir / "missing" / "x.lock");
  ASSERT_FALSE(nowhere);
  EXPECT_FALSE(nowhere.error().empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nilvo::platform
