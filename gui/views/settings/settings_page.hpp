#pragma once
// The settings page: a fixed column of six sections on the left (General, Profile, Connection,
// Security, Update, Help) and the selected section on the right in a vertical scroll area. The
// selection (GuiApp::settings_section) starts on General, is not saved and survives leaving the
// page. Only the Connection section is locked while a transfer runs.

#include "gui/app/frame.hpp"
#include "gui/app/record.hpp"

#include <array>

namespace nilvo::gui::views {

enum class SettingsSection : std::uint8_t { General = 0, Profile = 1, Connection = 2, Security = 3, Update = 4, Help = 5 };
inline constexpr std::size_t kSettingsSectionCount = 6;

// The catalogue key of a section's name.
const char* settings_section_key(SettingsSection section);

// The left column: one selectable per section; a click selects it.
void settings_section_list(std::uint8_t& selected);
// The right side: the scroll area with the selected section.
void settings_page(GuiApp& app, bool busy);
void settings_sections_view(GuiApp& app, bool busy);

// The page as the central panel draws it (column and scroll area), and its registration in the
// record's page views.
void settings_page_view(GuiApp& app, Frame& frame);
void register_settings_page(GuiApp& app);

}  // namespace nilvo::gui::views
