#pragma once
// The upload staging folder `nilvo-webd-drop`, where uploads dropped on the web interface are
// kept until they are sent. It lives in the user's own temporary folder (core::user_temp_dir:
// private, never under a predictable name in a shared /tmp).
//
// Several daemons may share that folder (two profiles with one runtime folder): each stages
// into a folder of its own inside it, nilvo-webd-drop/<pid>-<8 hex digits>/, which it holds
// locked (an exclusive flock() on the folder) for as long as it runs. A start removes only what
// no running daemon holds: the folders of daemons that have ended, and anything else there.

#include "platform/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace nilvo::webd {

// <user temp folder>/nilvo-webd-drop (not created here).
std::expected<std::filesystem::path, std::string> upload_drop_dir();

// This daemon's own staging folder.
class StagingArea {
 public:
  // Nothing is made until the folder is first asked for.
  StagingArea();
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;

  // nilvo-webd-drop/<instance>, made and locked on first use (blocking; any thread). The error
  // is the system's text.
  std::expected<std::filesystem::path, std::string> folder();
  // The folder's name inside nilvo-webd-drop.
  const std::string& instance() const { return instance_; }

 private:
  std::mutex mu_;
  std::string instance_;
  std::optional<std::filesystem::path> made_;
  platform::UniqueFd lock_;  // the folder, held with an exclusive flock()
};

// Removes everything in the staging folder that no running daemon holds (blocking). Nothing
// when that went, or there was nothing; otherwise the line
// "nilvod: could not clear the upload staging dir <path>: <error>".
std::optional<std::string> clear_abandoned_staging();

}  // namespace nilvo::webd
