/*
 * Reads environment variables afresh at each call and gives them as strings, paths or flags. The
 * readers go through nonempty, which treats an empty variable as unset, and those for single
 * folders also through absolute_env, which drops relative paths.
 */
#include "platform/settings.hpp"

#include <cstdlib>

namespace nilvo::platform {

namespace {

std::optional<std::string> nonempty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  // Copied, since a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

std::optional<std::filesystem::path> absolute_env(const char* name) {
  auto value = nonempty(name);
  if (!value) return std::nullopt;
  std::filesystem::path p(std::move(*value));
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::string> keychain_dir_setting() { return nonempty("NILVO_KEYCHAIN_DIR"); }

// An unset variable compares unequal to the text, so the result is false.
bool session_keyring_setting() { return nonempty("NILVO_KEYRING") == "session"; }

std::optional<std::string> browser_command_setting() { return nonempty("NILVO_BROWSER_CMD"); }
std::optional<std::string> picker_command_setting() { return nonempty("NILVO_PICKER_CMD"); }
bool desktop_display_setting() { return nonempty("DISPLAY") || nonempty("WAYLAND_DISPLAY"); }
std::optional<std::string> program_path_setting() { return nonempty("PATH"); }
bool session_bus_setting() { return nonempty("DBUS_SESSION_BUS_ADDRESS").has_value(); }

std::optional<std::filesystem::path> xdg_config_home() { return absolute_env("XDG_CONFIG_HOME"); }

std::optional<std::filesystem::path> xdg_data_home() { return absolute_env("XDG_DATA_HOME"); }

std::optional<std::filesystem::path> xdg_cache_home() { return absolute_env("XDG_CACHE_HOME"); }

std::vector<std::filesystem::path> xdg_data_dirs() {
  std::vector<std::filesystem::path> out;
  if (auto value = nonempty("XDG_DATA_DIRS")) {
    std::string_view rest = *value;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // For "/a::b:/c" the pieces are "/a", "", "b" and "/c"; just "/a" and "/c" are absolute and
      // kept.
      std::filesystem::path dir(rest.substr(0, colon));
      if (dir.is_absolute()) out.push_back(std::move(dir));
      // The last piece needs its own case: npos + 1 wraps to 0, and the loop would never end.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // Also applies when the variable is set but holds no absolute folder.
  if (out.empty()) out = {"/usr/local/share", "/usr/share"};
  return out;
}

std::optional<std::filesystem::path> home_folder() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> xdg_runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

std::optional<std::string> system_root_setting() { return nonempty("SystemRoot"); }

}  // namespace nilvo::platform
