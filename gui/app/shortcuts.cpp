#include "gui/app/shortcuts.hpp"

#include "gui/app/create.hpp"

namespace nilvo::gui {

using toolkit::Key;

void show_overlay(GuiApp& app, bool GuiApp::*flag) {
  app.overlay_settings = app.overlay_activity = app.overlay_start = app.overlay_speedtest = app.overlay_contacts = false;
  app.*flag = true;
}

void keyboard_shortcuts_step(GuiApp& app, Frame& frame) {
  const auto& keys = app.toolkit.keys;
  if (keys.pressed_with_command(Key::D1)) {
    show_send_page(app);
  } else if (keys.pressed_with_command(Key::D2)) {
    switch_tab(app, Page::Receive);
  } else if (keys.pressed_with_command(Key::D3)) {
    switch_tab(app, Page::Cloud);
  } else if (keys.pressed_with_command(Key::D4)) {
    switch_tab(app, Page::Connections);
  } else if (keys.pressed_with_command(Key::D5)) {
    show_overlay(app, &GuiApp::overlay_activity);
  } else if (keys.pressed_with_command(Key::D6)) {
    show_overlay(app, &GuiApp::overlay_speedtest);
  } else if (keys.pressed_with_command(Key::D7)) {
    show_overlay(app, &GuiApp::overlay_contacts);
  } else if (keys.pressed_with_command(Key::Comma)) {
    show_overlay(app, &GuiApp::overlay_settings);
  }
  const bool overlay = app.overlay_settings || app.overlay_activity || app.overlay_start || app.overlay_speedtest ||
                       app.overlay_contacts;
  if (!frame.modal_open && overlay && keys.pressed(Key::Escape)) {
    app.overlay_settings = app.overlay_activity = app.overlay_start = app.overlay_speedtest = app.overlay_contacts = false;
  }
}

}  // namespace nilvo::gui
