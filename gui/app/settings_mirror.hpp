#pragma once
// The settings mirror of GuiApp: loaded settings applied to the record's typed fields and to
// the engine's process-wide switches, the record's settings written back as gui_settings.json,
// and the save at exit (which writes only when something changed).

#include "gui/app/frame_types.hpp"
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
settings::AppSettings settings_snapshot(const GuiApp& app);
std::string settings_json(const GuiApp& app);

// Takes the record's settings as the ones loaded or written last (saved_settings and its JSON):
// after a load, nothing is written until something changes.
void mark_settings_saved(GuiApp& app);

// Whether the profile (active account, key held and its generation) is still the one the
// settings were loaded for.
bool settings_profile_current(const GuiApp& app);

// The guarded save: when the profile is current and settings_json differs from
// saved_settings_json, the new record becomes the saved one and the fields that differ from the
// former saved record are laid over gui_settings.json as it is on disk now, under the settings
// lock (settings::update_settings), so a key `nilvo config set` or the daemon changed meanwhile
// keeps its value. Blocking (the exit, or a job on the blocking pool). The write's error, if any;
// a failed write is tried again only after the next change.
std::expected<void, std::string> save_settings(GuiApp& app);

// Step 17 (settings save): the guarded save of every frame. With a runtime the write runs on the
// blocking pool, one at a time (a change made while one runs is saved by a later frame); without
// one it runs in the frame.
void autosave_settings(GuiApp& app, Frame& frame);

// The window closes: a running speed test is told to stop, the Connection section's typed texts
// are taken (take_drafts), then save_settings and the chat preferences still waiting
// (flush_chat_prefs).
void on_exit(GuiApp& app);

}  // namespace nilvo::gui
