/*
 * Turns folder texts from the settings and the environment into canonical paths, so folders are
 * compared by location, not by spelling. One lambda filters the candidates into a std::set, where
 * two settings naming the same folder leave one entry.
 */
#include "webd/shell/startup_settings.hpp"

#include "core/env.hpp"
#include "core/userdirs.hpp"

namespace nilvo::webd {

namespace fs = std::filesystem;

namespace {
std::optional<fs::path> canonical_dir(std::string_view text) {
  text = core::trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  std::error_code ec;
  fs::path p = fs::canonical(fs::path(std::string(text)), ec);
  if (ec) return std::nullopt;
  return p;
}
}  // namespace

std::set<fs::path> seed_picked_dirs(std::string_view download_dir, const settings::AppSettings& settings,
                                    std::optional<fs::path> home) {
  std::set<fs::path> dirs;
  auto consider = [&](std::string_view candidate) {
    auto dir = canonical_dir(candidate);
    if (!dir || !dir->has_relative_path()) return;  // missing, or a file-system root
    // With home /home/u, both /home/u and /home are dropped while /home/u/Downloads is kept.
    // Without a home this test is off.
    if (home && core::path_starts_with(*home, *dir)) return;  // home itself or above it
    dirs.insert(*dir);
  };
  consider(download_dir);
  for (const auto* field : {&settings.out_dir, &settings.cloud_dest_dir, &settings.s3_dest_dir}) {
    if (*field) consider(**field);
  }
  return dirs;
}

std::optional<fs::path> home_folder() {
  auto home = core::env::get_nonempty("USERPROFILE", core::env::Trim::No);
  if (!home) home = core::env::get_nonempty("HOME", core::env::Trim::No);
  if (!home) return std::nullopt;
  return canonical_dir(*home);
}

}  // namespace nilvo::webd
