#pragma once
// An exclusive advisory lock between processes: flock() on a lock file beside the file it
// guards, held while the FileLock lives. Programs that change the same file in read-modify-
// write steps (the command line, the daemon, the desktop client) take it around each step.
//
//   core::FileLock lock(dir / "tag_pins.json.lock");   // blocks until it is ours
//
// The settings store takes it through settings::lock_settings().
//
// The lock file is created 0600 (never through a symbolic link) and left in place: deleting it
// could let a waiter lock a name that no longer exists. When it cannot be opened (no folder, a
// read-only file system) or the file system has no locks, the caller goes on unlocked:
// `held()` tells. Blocking: call it on the blocking pool from async code.

#include <filesystem>

namespace nilvo::core {

class FileLock {
 public:
  FileLock() = default;  // holds nothing
  explicit FileLock(const std::filesystem::path& lock_file);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace nilvo::core
