#include "platform/known_folders.hpp"

#include <cstdlib>
#include <optional>

namespace nilvo::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::expected<std::filesystem::path, std::string> xdg_folder(const char* variable,
                                                             const char* home_relative) {
  if (auto p = absolute_env(variable)) return *p;
  if (auto home = absolute_env("HOME")) return *home / home_relative;
  return std::unexpected(std::string("cannot resolve ") + variable + " or HOME");
}

}  // namespace

std::expected<std::filesystem::path, std::string> known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::RoamingAppData:
      return xdg_folder("XDG_CONFIG_HOME", ".config");
    case KnownFolder::LocalAppData:
      return xdg_folder("XDG_DATA_HOME", ".local/share");
    case KnownFolder::ProgramData:
      return std::filesystem::path("/etc");
  }
  return std::unexpected(std::string("unknown folder"));
}

}  // namespace nilvo::platform
