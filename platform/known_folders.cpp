/*
 * Turns a KnownFolder value into a path and finds the running executable. For the per-user
 * folders, known_folder hands the answer of an XDG reader to xdg_folder, which falls back to a
 * place under the home folder. Failures come back as values: an error text from known_folder, an
 * empty optional from executable_path.
 */
#include "platform/known_folders.hpp"

#include "platform/settings.hpp"

#include <optional>
#include <system_error>

namespace nilvo::platform {

namespace {

// `variable` names the setting for the error text only.
std::expected<std::filesystem::path, std::string> xdg_folder(std::optional<std::filesystem::path> folder,
                                                             const char* variable, const char* home_relative) {
  if (folder) return *folder;
  // With HOME=/home/a and no usable XDG_CACHE_HOME, the cache folder is /home/a/.cache.
  if (auto home = home_folder()) return *home / home_relative;
  return std::unexpected(std::string("cannot resolve ") + variable + " or HOME");
}

}  // namespace

std::expected<std::filesystem::path, std::string> known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::RoamingAppData:
      return xdg_folder(xdg_config_home(), "XDG_CONFIG_HOME", ".config");
    case KnownFolder::LocalAppData:
      return xdg_folder(xdg_data_home(), "XDG_DATA_HOME", ".local/share");
    case KnownFolder::ProgramData:
      return std::filesystem::path("/etc");
    case KnownFolder::Cache:
      return xdg_folder(xdg_cache_home(), "XDG_CACHE_HOME", ".cache");
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return std::unexpected(std::string("unknown folder"));
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace nilvo::platform
