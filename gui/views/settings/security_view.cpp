/*
 * Offers the three security levels and the verification switch on the settings page, and the same
 * levels in an introductory dialog. A level is an index from 0 to 2 into parallel arrays of names,
 * hints and agent profiles. The page passes its level to apply_security_level at every draw, and
 * the agent hears of it only when it differs from the one in effect. The dialog writes just its
 * caller's choice and flag.
 */
#include "gui/views/settings/security_view.hpp"

#include "agent/base/sas_gate.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/view_parts.hpp"

#include <imgui.h>

namespace nilvo::gui::views {

namespace {

// This array and the two below share one index (0 simple, 1 standard, 2 paranoid), so they must be
// reordered together or a name would apply another level's profile.
constexpr std::array<const char*, 3> kNameKeys = {"security.simple", "security.standard", "security.paranoid"};
constexpr std::array<const char*, 3> kHintKeys = {"security.simple_hint", "security.standard_hint",
                                                  "security.paranoid_hint"};
constexpr std::array<agent::SecurityProfile, 3> kProfiles = {
    agent::SecurityProfile::Simple, agent::SecurityProfile::Standard, agent::SecurityProfile::Paranoid};

}  // namespace

std::array<SecurityLevelOption, 3> security_level_options() {
  std::array<SecurityLevelOption, 3> out;
  for (std::uint8_t i = 0; i < 3; ++i) out[i] = {i, tr(kNameKeys[i]), tr(kHintKeys[i])};
  return out;
}

// A level above 2 counts as not set. With a level of 255 and a choice of 2 the result is 2; with
// both at 255 it is 1, standard.
std::uint8_t edited_security_level(const GuiApp& app) {
  if (app.security_level <= 2) return app.security_level;
  return app.security_choice <= 2 ? app.security_choice : 1;
}

bool apply_security_level(GuiApp& app, std::uint8_t level) {
  // Also guards the index into kProfiles below.
  if (level > 2) return false;
  // Remembered even when the level is already in effect; the result is true only if the agent was
  // given a new mode.
  app.security_choice = level;
  if (app.security_level == level) return false;
  app.security_level = level;
  agent::set_sas_confirm_mode(kProfiles[level]);
  return true;
}

VerificationToggle verification_toggle(std::uint8_t level) {
  // Level 2 shows the box ticked and locked without asking the agent for its flag.
  if (level == 2) return {false, true};
  return {true, agent::enforce_verification()};
}

void set_verification(GuiApp& app, bool on) {
  agent::set_enforce_verification(on);
  app.settings.enforce_verification = on;
}

namespace {

// The verification check box and its hover text; true when the user changed it while enabled.
bool enforce_verification_toggle(bool enabled, bool& checked) {
  ImGui::BeginDisabled(!enabled);
  const bool changed = checkbox(tr("settings.enforce_verification"), &checked) && enabled;
  ImGui::EndDisabled();
  hover_text(tr("settings.enforce_verification_hint"));
  return changed;
}

}  // namespace

void security_settings_view(GuiApp& app) {
  heading(tr("settings.sec_security"));
  strong_text(tr("security.level"));
  vgap(12);
  std::uint8_t level = edited_security_level(app);
  for (const auto& option : security_level_options()) {
    if (radio(option.name, level == option.level)) level = option.level;
    small_weak(option.hint);
    vgap(14);
  }
  // Runs without a click too: when no valid level was in effect, drawing the page applies the
  // fallback from edited_security_level.
  apply_security_level(app, level);
  small_weak(tr("security.sas_always"));
  vgap(20);

  // Uses the level just picked, so choosing level 2 locks the box and switches the note below in
  // the same frame.
  const VerificationToggle toggle = verification_toggle(level);
  bool checked = toggle.checked;
  if (enforce_verification_toggle(toggle.enabled, checked)) set_verification(app, checked);
  vgap(12);
  small_weak(tr(level == 2 ? "settings.enforce_verification_locked" : "settings.enforce_verification_note"));
  vgap(20);
}

void security_intro_continue(bool& go_on) {
  if (toolkit::button(tr("security.continue"))) go_on = true;
}

void security_intro_dialog(GuiApp&, std::uint8_t& choice, bool& go_on) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
  toolkit::label(tr("security.intro"), toolkit::kBodySize, false);
  vgap(20);
  for (const auto& option : security_level_options()) {
    // ImGui does not display what follows ## but counts it in the id, which sets these buttons
    // apart from the page's with the same names.
    if (radio(option.name + "##level", choice == option.level)) choice = option.level;
    small_weak(option.hint);
    vgap(16);
  }
  small_weak(tr("security.sas_always"));
  vgap(20);
  ImGui::PopTextWrapPos();
  security_intro_continue(go_on);
}

}  // namespace nilvo::gui::views
