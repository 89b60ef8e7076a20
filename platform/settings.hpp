#pragma once
// The platform layers' settings: every environment variable of platform/, read here and nowhere
// else. The platform sits below core/, so these readers look at the environment directly; values
// are taken as their bytes (they are paths and commands).
//
//   variable            meaning                                           default        read
//   NILVO_KEYCHAIN_DIR  file-backed keychain folder (chosen explicitly)   Secret Service each call
//   NILVO_KEYRING       "session": the kernel keyring of short-lived      the user       each call
//                       keys is the process's session keyring (a login     keyring
//                       session's, or a test's own)
//   NILVO_BROWSER_CMD   program that opens a web page; "none" skips it    xdg-open       each call
//   NILVO_PICKER_CMD    program standing in for the native file dialog   the desktop's  each call
//                       (tests): run with "files" or "folders", prints
//                       the chosen paths one a line
//   DISPLAY,            whether a desktop session is there for zenity    none           each call
//   WAYLAND_DISPLAY     or kdialog
//   PATH                where zenity and kdialog are looked for          none           each call
//   DBUS_SESSION_BUS_   the session bus of the desktop portal (never      none           each call
//   ADDRESS             autolaunched)
//   XDG_CONFIG_HOME     roaming application data (absolute only)          $HOME/.config  each call
//   XDG_DATA_HOME       local application data (absolute only)            $HOME/.local/  each call
//                                                                         share
//   XDG_DATA_DIRS       the system's data folders (absolute ones, in      /usr/local/    each call
//                       order, split at ":")                              share:/usr/share
//   HOME                the user's home folder (absolute only)            none           each call
//   XDG_RUNTIME_DIR     the user's private runtime folder (absolute only)  none           each call
//   SystemRoot          the Windows folder whose System32 holds netsh,     C:\Windows     each call
//                       PowerShell and reg (platform/system_tools.hpp)

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::platform {

// NILVO_KEYCHAIN_DIR when set and not empty.
std::optional<std::string> keychain_dir_setting();
// NILVO_KEYRING is "session".
bool session_keyring_setting();
// NILVO_BROWSER_CMD when set and not empty.
std::optional<std::string> browser_command_setting();
// NILVO_PICKER_CMD when set and not empty.
std::optional<std::string> picker_command_setting();
// DISPLAY or WAYLAND_DISPLAY set and not empty.
bool desktop_display_setting();
// PATH when set and not empty.
std::optional<std::string> program_path_setting();
// DBUS_SESSION_BUS_ADDRESS set and not empty.
bool session_bus_setting();
// The folder variables when set, not empty and absolute.
std::optional<std::filesystem::path> xdg_config_home();
std::optional<std::filesystem::path> xdg_data_home();
std::optional<std::filesystem::path> xdg_cache_home();
// XDG_DATA_DIRS's absolute folders in order; unset or empty: /usr/local/share and /usr/share.
std::vector<std::filesystem::path> xdg_data_dirs();
std::optional<std::filesystem::path> home_folder();
std::optional<std::filesystem::path> xdg_runtime_dir();
// SystemRoot when set and not empty.
std::optional<std::string> system_root_setting();

}  // namespace nilvo::platform
