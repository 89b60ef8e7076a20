#pragma once
// Whether a process comes to wait for a file lock: a blocked request of its own in /proc/locks
// (the "->" lines). Tests of programs that share a lock file use it to see that one of them waits
// for the other, without timing guesses.
//
//   EXPECT_TRUE(testkit::comes_to_wait_for_a_lock(child_pid));
//   EXPECT_TRUE(testkit::comes_to_wait_for_a_lock(::getpid()));   // another thread of this one

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/types.h>

namespace nilvo::testkit {

// True once `pid` has a lock request waiting; false when it ends first or after `within`.
inline bool comes_to_wait_for_a_lock(pid_t pid, std::chrono::milliseconds within = std::chrono::seconds(60)) {
  const std::string id = std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream words(line);
      bool blocked = false, ours = false;
      for (std::string w; words >> w;) {
        blocked = blocked || w == "->";
        ours = ours || w == id;
      }
      if (blocked && ours) return true;
    }
    std::ifstream stat("/proc/" + id + "/stat");
    std::string pid_field, name, state;
    if (!(stat >> pid_field >> name >> state) || state == "Z") return false;  // ended
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace nilvo::testkit
