#pragma once
// The Security section's first block: the security level (simple, standard, paranoid) and the
// verification switch, handed to the engine through its process-wide switches (the SAS gate's
// level and enforce-verification flag) at once; the settings store saves them.
//
// In the record: security_choice is the level the controls edit, security_level the level last
// handed to the engine (3: none chosen yet, the security-level dialog then asks).

#include "gui/app/record.hpp"

#include <array>
#include <string>

namespace nilvo::gui::views {

struct SecurityLevelOption {
  std::uint8_t level;
  std::string name, hint;
};
// The three levels in order, with their translated names and hints.
std::array<SecurityLevelOption, 3> security_level_options();

// The level shown as edited: the chosen one when there is one, else the edited one.
std::uint8_t edited_security_level(const GuiApp& app);
// Makes `level` the edited and the chosen level and hands it to the engine, unless it is the
// chosen one already. True when something changed.
bool apply_security_level(GuiApp& app, std::uint8_t level);

// The verification switch as shown: checked while the level is paranoid or the flag is set;
// enabled only for simple and standard. A change sets the engine's flag (and the mirror's field).
struct VerificationToggle {
  bool enabled = true;
  bool checked = false;
};
VerificationToggle verification_toggle(std::uint8_t level);
void set_verification(GuiApp& app, bool on);

void security_settings_view(GuiApp& app);

// The security-level dialog's content (the frame shows it while no level is chosen), at most 460
// points wide: the introduction, the three levels as radio buttons over `choice` with their hints
// in small weak text, the note that the code is always shown, and Continue, which sets `go_on`.
void security_intro_dialog(GuiApp& app, std::uint8_t& choice, bool& go_on);
void security_intro_continue(bool& go_on);

}  // namespace nilvo::gui::views
