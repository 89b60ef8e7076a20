#pragma once
// What the daemon's start-up takes from the settings store besides the engine's switches
// (agent/runner/engine_switches.hpp, kept in `WebdState::switches`): the destination folders
// the user has already chosen.

#include "settings/app_settings.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace nilvo::webd {

// The folders the user already chose as destinations, allowed to the picker guard from the
// start: the download folder, then `out_dir`, `cloud_dest_dir`, `s3_dest_dir`; each trimmed,
// made canonical (skipped when that fails, e.g. missing), and skipped when it is a file-system
// root, or the home folder (`home`, canonical) or a folder containing it.
std::set<std::filesystem::path> seed_picked_dirs(std::string_view download_dir,
                                                 const settings::AppSettings& settings,
                                                 std::optional<std::filesystem::path> home);

// USERPROFILE, else HOME, as a canonical folder; nothing when neither resolves.
std::optional<std::filesystem::path> home_folder();

}  // namespace nilvo::webd
