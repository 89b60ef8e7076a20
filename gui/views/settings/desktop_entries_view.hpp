#pragma once
// The General section's two start-up switches that act on the desktop rather than on the settings
// file: the start with the session (the autostart entry) and the "Send with Nilvo" entry of the
// file managers, both desktop entries of the user (platform/desktop_entry.hpp) and their only
// record: a switch is on while its file is there. Failures go to the notices and leave the state.

#include "gui/app/record.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nilvo::gui::views {

// The two entries' files for the user's folders as the environment names them.
struct DesktopEntryFiles {
  std::filesystem::path autostart;
  std::filesystem::path send_with;
};
std::expected<DesktopEntryFiles, std::string> desktop_entry_files();

enum class DesktopEntryKind : std::uint8_t { Autostart, SendWith };

// On while the file exists.
EntryState read_entry_state(const std::filesystem::path& file);
// The "Send with Nilvo" entry: on while the user's file exists, else while an installer's entry
// for every user does (system_send_with_entry_paths), which the switch never removes.
EntryState read_send_with_state(const std::filesystem::path& user_file);
bool send_with_installed_for_all();
// Writes the entry for the program `exe` (on) or removes it (off; a missing file counts as
// removed). The new state, or the text of the failure.
std::expected<EntryState, std::string> change_desktop_entry(DesktopEntryKind kind, const std::filesystem::path& file,
                                                            const std::optional<std::filesystem::path>& exe, bool on);

// The two check boxes with their note; reads the states the first time while unknown. Where
// reg.exe is among the system tools, the registry's rows (registry_entries.hpp) in their place.
void desktop_entries_rows(GuiApp& app);

}  // namespace nilvo::gui::views
