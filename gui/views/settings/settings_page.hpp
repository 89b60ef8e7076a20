#pragma once
// The settings page: a fixed column of six sections on the left (General, Profile, Connection,
// Security, Update, Help) and the selected section on the right in a vertical scroll area (the
// shell's central panel lays out both and calls the hooks registered here). The
// selection (GuiApp::settings_section) starts on General, is not saved and survives leaving the
// page. Only the Connection section is locked while a transfer runs.

#include "gui/app/frame_types.hpp"
#include "gui/app/record.hpp"

#include <array>

namespace nilvo::gui::views {

enum class SettingsSection : std::uint8_t { General = 0, Profile = 1, Connection = 2, Security = 3, Update = 4, Help = 5 };
inline constexpr std::size_t kSettingsSectionCount = 6;

// The catalogue key of a section's name.
const char* settings_section_key(SettingsSection section);

// The left column: one selectable per section; a click selects it (the right side shows it from
// the same frame on, since the shell draws the list first).
void settings_section_list(std::uint8_t& selected);
// The selected section, with the Connection section locked while `busy`.
void settings_sections_view(GuiApp& app, bool busy);

// The shell's two hooks of the settings page (the section list's column and the scroll area
// beside it, GuiApp::hooks): the list, and the selected section, which asks for the next frame
// when a setting changed so that the settings step saves it at once.
void settings_sections_hook(GuiApp& app, Frame& frame);
void settings_page_hook(GuiApp& app, Frame& frame);
void register_settings_page(GuiApp& app);

}  // namespace nilvo::gui::views
