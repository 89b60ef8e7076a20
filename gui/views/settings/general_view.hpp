#pragma once
// The General section of the settings page: theme, language, speed and storage units, the start
// with the session ("Automatically start Nilvo on login") and the "Send with Nilvo" entry of the
// file manager, resume on start and the start page switch. Theme, language and the two flags are
// the settings mirror's; the units are the formatters' process-wide modes.

#include "gui/app/record.hpp"

#include <string>
#include <string_view>

namespace nilvo::gui::views {

// The closed text of the language drop-down: "Auto (System)" (translated) for "auto", the
// language's own name for one of LANGUAGE_TABLE's codes, "English" for anything else.
std::string language_closed_text(std::string_view code);
// A language picked: the setting takes it and the UI language follows at once.
void choose_language(GuiApp& app, std::string code);
// A theme picked ("auto", "light", "dark"): the shell applies it from the next frame.
void choose_theme(GuiApp& app, std::string theme);
// The units: the word each mode is stored as, and a picked word applied to the modes ("mbs" bytes,
// else bits; "mib" binary, "gb" gigabytes, else decimal).
std::string speed_units_word();
std::string storage_units_word();
void choose_speed_units(std::string_view word);
void choose_storage_units(std::string_view word);

void settings_general_view(GuiApp& app);

}  // namespace nilvo::gui::views
