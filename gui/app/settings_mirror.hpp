#pragma once
// The settings mirror of GuiApp: loaded settings applied to the record's typed fields and to
// the engine's process-wide switches, the record's settings written back as gui_settings.json,
// and the save at exit (which writes only when something changed).

#include "gui/app/record.hpp"
#include "settings/app_settings.hpp"

#include <string>

namespace nilvo::gui {

// Applies every setting `loaded` carries (absent ones leave their fields), then publishes what
// the engine reads from process-wide cells: the cipher preference, the measured cipher rates and
// hardware ceilings of hw_bench, the usage and diagnostics switches, the security level, the
// verification switch, and the UI language (set_ui_language, called in every case).
void apply_settings(GuiApp& app, const settings::AppSettings& loaded);

// The record's settings as an AppSettings record, and as the JSON text save_settings compares.
settings::AppSettings settings_record(const GuiApp& app);
std::string settings_json(const GuiApp& app);

// Writes gui_settings.json when settings_json differs from saved_settings_json and the profile
// (active account, key held and its generation) is still the one the settings were loaded for;
// blocking (the exit, or a job on the blocking pool). The error of the write, if any.
std::expected<void, std::string> save_settings(GuiApp& app);

// The window closes: a running speed test is told to stop, then save_settings.
void save_on_exit(GuiApp& app);

}  // namespace nilvo::gui
