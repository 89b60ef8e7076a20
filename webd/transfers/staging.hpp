#pragma once
// The upload staging folder `nilvo-webd-drop`, where uploads dropped on the web interface are
// kept until they are sent. It lives in the user's own temporary folder (core::user_temp_dir:
// private, never under a predictable name in a shared /tmp).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nilvo::webd {

// <user temp folder>/nilvo-webd-drop (not created here).
std::expected<std::filesystem::path, std::string> upload_drop_dir();

// Removes the staging folder with everything below it (a symbolic link in its place is
// removed, never followed). Nothing when it went, or was not there; otherwise the line
// "nilvod: could not clear the upload staging dir <path>: <error>".
std::optional<std::string> clear_upload_staging();

}  // namespace nilvo::webd
