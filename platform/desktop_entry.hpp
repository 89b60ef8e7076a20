#pragma once
// The program's launcher entry (Linux stand-in for the Windows application identity and the
// nilvo:// protocol key): "nilvo.desktop" in the user's applications folder
// ($XDG_DATA_HOME/applications, else ~/.local/share/applications), naming the program as the
// handler of x-scheme-handler/nilvo, with the icon beside it in the user's icon theme
// (icons/hicolor/64x64/apps/nilvo.png). The program writes them at start (with the core
// layer's atomic file writer) when their bytes changed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::platform {

// The entry's text for the program at `exe`. The path is written as one quoted argument of
// Exec (the entry format's quoting inside double quotes: \", \`, \$, a backslash as four since
// the string escapes are undone first, and "%" as "%%"),
// so no character of the path can add arguments or field codes. A launcher looks the program up
// before it undoes "%%" (GLib's does), so a path holding "%" is started as an argument of
// /bin/sh -c 'exec "$0" "$@"'. A path holding a line feed or a carriage return cannot be written
// (error).
std::expected<std::string, std::string> desktop_entry_text(const std::filesystem::path& exe, std::string_view icon);

// Where the entry and its icon go below the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share): applications/nilvo.desktop and icons/hicolor/64x64/apps/nilvo.png.
std::filesystem::path desktop_entry_path(const std::filesystem::path& data_home);
std::filesystem::path desktop_icon_path(const std::filesystem::path& data_home);

// The start with the session (Linux stand-in for the Run key): "nilvo.desktop" in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), starting the program
// without arguments. The "Send with Nilvo" entry (stand-in for the Explorer verb): the launcher
// entry "nilvo-send.desktop" in the user's applications folder, hidden from the menus and offered
// by the file managers for every file and folder ("Open With"), starting the program with the
// chosen paths (%F), which it puts on the send list. Same quoting rules as desktop_entry_text.
std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& exe);
std::expected<std::string, std::string> send_with_entry_text(const std::filesystem::path& exe);
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home);
std::filesystem::path send_with_entry_path(const std::filesystem::path& data_home);
// The "Send with Nilvo" entries an installer put there for every user (in the system's data
// folders, XDG_DATA_DIRS): looked for, never written.
std::vector<std::filesystem::path> system_send_with_entry_paths();

}  // namespace nilvo::platform
