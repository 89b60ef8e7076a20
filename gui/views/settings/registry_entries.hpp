#pragma once
// The two start-up switches where the Windows registry keeps them (reg.exe among the system
// tools, platform/system_tools.hpp): the start at log-in as the "Nilvo" value of the user's Run
// key, and the "Send with Nilvo" verb of Explorer under the user's keys for every file and for
// folders. The registry is their only record; the machine's own verb key (an installer's) is
// looked for, never written. Where reg.exe is not there, desktop_entries_view.hpp keeps them.

#include "gui/app/record.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::gui::views {

inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kUserFilesVerbKey = "HKCU\\Software\\Classes\\*\\shell\\NilvoSend";
inline constexpr std::string_view kUserFoldersVerbKey = "HKCU\\Software\\Classes\\Directory\\shell\\NilvoSend";
inline constexpr std::string_view kMachineFilesVerbKey = "HKLM\\Software\\Classes\\*\\shell\\NilvoSend";

// The user's files key of the verb, else the machine's (the folders key is not consulted).
bool shell_menu_installed();

// On while the Run value is there.
EntryState read_autostart_state();
// The change; its failure is the notice: the system's text, or reg's own words (trimmed).
// Removing a value already gone succeeds.
std::expected<void, std::string> change_autostart(const std::optional<std::filesystem::path>& exe, bool on);
// The verb written (caption, icon, selection model, command) or removed for the files key and
// then the folders key; the first write that fails stops everything. A removal's outcome is
// not examined.
std::expected<void, std::string> change_shell_menu(const std::optional<std::filesystem::path>& exe, bool on);

// The two check boxes in the registry's form; reads the states the first time while unknown.
void registry_entries_rows(GuiApp& app);

}  // namespace nilvo::gui::views
