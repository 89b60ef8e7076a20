/*
 * Empties the active account's profile folder of its state files when the profile key is not held
 * but the seal marker is there. profile_locked decides from the account, the held key and the
 * marker, and reset_local_profile deletes nothing unless it answers true. The reset stops at the
 * first listed item that cannot be deleted, while the final sweep of temporary files ignores
 * failures.
 */
#include "core/profile_reset.hpp"

#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"

#include <array>
#include <filesystem>
#include <system_error>

namespace nilvo::core {

namespace fs = std::filesystem;

namespace {

// The marker .sealed comes after the six state files: if deleting one of those fails,
// profile_locked still answers true and the reset can be run again.
constexpr std::array<std::string_view, 8> kStateFiles = {
    "gui_settings.json",  "s3_profiles.json", "tag_pins.json", "chat_prefs.json",
    "cloud_uploads.json", "secrets.json.enc", ".sealed",       "profile.meta.json"};
constexpr std::array<std::string_view, 2> kStateFolders = {"s3_multipart", "diagnostics"};

ProfileResetError remove_failed(const fs::path& path, const std::error_code& ec) {
  return {ProfileResetError::Kind::Failed, "remove " + path.string() + ": " + ec.message()};
}

}  // namespace

bool profile_locked() {
  if (!active_account()) return false;
  // The copy of the key, if one is held, is zeroed when it goes out of scope here.
  if (held_profile_key()) return false;
  return profile_sealed();
}

std::expected<std::vector<std::string>, ProfileResetError> reset_local_profile() {
  if (!profile_locked()) return std::unexpected(ProfileResetError{ProfileResetError::Kind::NotLocked,
                                                                  std::string(kProfileNotLockedText)});
  auto dir = profile_dir();
  if (!dir) return std::unexpected(ProfileResetError{ProfileResetError::Kind::Failed, dir.error()});

  std::vector<std::string> removed;
  for (auto name : kStateFiles) {
    auto path = *dir / name;
    std::error_code ec;
    // A symbolic link is removed itself, never what it points to.
    if (fs::remove(path, ec)) {
      removed.emplace_back(name);
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(remove_failed(path, ec));
    }
  }
  for (auto name : kStateFolders) {
    auto path = *dir / name;
    std::error_code ec;
    auto count = fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(remove_failed(path, ec));
    if (count > 0) removed.emplace_back(name);
  }
  std::error_code list_ec;
  fs::directory_iterator it(*dir, list_ec), end;
  // Collected first and deleted afterwards, because it is unspecified whether a directory iterator
  // notices entries removed during the walk.
  std::vector<fs::path> leftovers;
  for (; !list_ec && it != end; it.increment(list_ec)) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is not skipped here and can be
    // deleted as a leftover.
    if (it->symlink_status(ec).type() == fs::file_type::directory) continue;
    auto name = it->path().filename().string();
    if (name.ends_with(".nvtmp") || name.ends_with(".tmp")) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return removed;
}

}  // namespace nilvo::core
