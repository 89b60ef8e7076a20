#include "gui/views/settings/settings_page.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/settings_mirror.hpp"
#include "gui/app/transfer_shared.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/settings/connection_view.hpp"
#include "gui/views/settings/connection_window.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/views/settings/general_view.hpp"
#include "gui/views/settings/privacy_help_view.hpp"
#include "gui/views/settings/profile_view.hpp"
#include "gui/views/settings/security_view.hpp"
#include "gui/views/settings/update_view.hpp"

#include <imgui.h>

namespace nilvo::gui::views {

namespace {

// The amber of the locked note.
const ImVec4 kAmber(205 / 255.0f, 145 / 255.0f, 35 / 255.0f, 1.0f);

// Locked while a transfer moves; while a session only waits for its peer the settings stay
// open, for the next transfer (the waiting one keeps those it started with).
void connection_section(GuiApp& app, bool busy) {
  heading(tr("settings.sec_connection"));
  const bool moving = busy && transfer_linked(*app.transfer_shared);
  if (moving) {
    coloured_text(tr("settings.locked_during_transfer"), kAmber);
    vgap(16);
  } else if (busy) {
    wrapped_label(tr("settings.applies_from_next"), toolkit::kBodySize, false);
    vgap(16);
  }
  connection_settings_view(app, !moving);
}

}  // namespace

const char* settings_section_key(SettingsSection section) {
  switch (section) {
    case SettingsSection::General: return "settings.sec_general";
    case SettingsSection::Profile: return "settings.sec_profile";
    case SettingsSection::Connection: return "settings.sec_connection";
    case SettingsSection::Security: return "settings.sec_security";
    case SettingsSection::Update: return "settings.sec_update";
    case SettingsSection::Help: return "settings.sec_help";
  }
  return "settings.sec_general";
}

void settings_section_list(std::uint8_t& selected) {
  for (std::uint8_t i = 0; i < kSettingsSectionCount; ++i) {
    const std::string name = tr(settings_section_key(static_cast<SettingsSection>(i)));
    if (choice(name + "##section", selected == i)) selected = i;
  }
}

void settings_sections_view(GuiApp& app, bool busy) {
  switch (static_cast<SettingsSection>(app.settings_section)) {
    case SettingsSection::General: settings_general_view(app); break;
    case SettingsSection::Profile: profile_settings_view(app); break;
    case SettingsSection::Connection: connection_section(app, busy); break;
    case SettingsSection::Security:
      security_settings_view(app);
      privacy_settings_view(app);
      break;
    case SettingsSection::Update: update_settings_view(app, busy); break;
    case SettingsSection::Help: help_settings_view(app); break;
    default:
      app.settings_section = 0;
      settings_general_view(app);
      break;
  }
}

void settings_sections_hook(GuiApp& app, Frame&) { settings_section_list(app.settings_section); }

void settings_page_hook(GuiApp& app, Frame& frame) {
  const std::string before = settings_json(app);
  // Every text of the sections wraps at the area's right edge (a narrow window, a long language).
  ImGui::PushTextWrapPos(0.0f);
  settings_sections_view(app, frame.busy);
  ImGui::PopTextWrapPos();
  // A change is saved by the next frame's settings step: ask for that frame now.
  if (settings_json(app) != before) frame.output.request_repaint(std::chrono::milliseconds(0));
}

void register_settings_page(GuiApp& app) {
  app.hooks.settings_sections = settings_sections_hook;
  app.hooks.settings_page = settings_page_hook;
  app.hooks.multiconnect_settings = [](GuiApp& a) { multiconnect_settings_ui(a); };
  app.modal_contents.connection = connection_window_content;
  app.modal_contents.security = security_intro_dialog;
  app.modal_contents.diagnostics_confirm = diagnostics_clear_dialog;
}

}  // namespace nilvo::gui::views
