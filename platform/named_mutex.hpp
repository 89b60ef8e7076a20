#pragma once
// The marker of a running process of one kind in one folder (the platform's named mutex, one
// per folder): an exclusive lock on a lock file (an open-file-description lock, which others
// can test without taking it), taken without waiting and held for as long as the process
// lives, so that a second process of that kind in that folder finds the first and leaves. The
// holder writes into the file what the others need to reach it (`publish`); they read it while
// the lock is held (`running_marker_text`; a text that does not end with a line end is still
// being written). A holder that dies lets go of the lock with its descriptors, whatever state
// it left the file in.
//
// The file lives in a private folder chosen by the caller; it is created 0600, opened
// close-on-exec (a child process must not keep the lock after the holder has gone), never
// through a symbolic link, and never deleted.

#include "platform/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::platform {

class RunningMarker {
 public:
  // Takes the marker without waiting: `owned()` on success; `held_elsewhere()` when another
  // process (or another RunningMarker of this one) holds it; else `error()` says why not.
  static RunningMarker take(const std::filesystem::path& lock_file);

  bool owned() const { return fd_.get() >= 0; }
  bool held_elsewhere() const { return held_elsewhere_; }
  const std::string& error() const { return error_; }
  // Replaces the file's text (owned markers only); false when that fails.
  bool publish(std::string_view text);

 private:
  UniqueFd fd_;
  bool held_elsewhere_ = false;
  std::string error_;
};

// An exclusive lock on a lock file that several processes take in turn: `wait` blocks until no
// other holder is left (an open-file-description lock, created 0600, close-on-exec, never
// through a symbolic link); the lock goes with the object or with the process.
// Error: the system's text for a file that cannot be opened or locked.
class FileLock {
 public:
  static std::expected<FileLock, std::string> wait(const std::filesystem::path& lock_file);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The text the holder published (empty while it has published nothing), when some process
// holds the marker; nothing when none does.
std::optional<std::string> running_marker_text(const std::filesystem::path& lock_file);

// True when some process holds the marker.
bool running_marker_held(const std::filesystem::path& lock_file);

}  // namespace nilvo::platform
