#pragma once
// Step 26, the keyboard shortcuts: Ctrl+1 .. Ctrl+4 select the tabs (as the rail does), Ctrl+5 ..
// Ctrl+7 the activity, speed-test and contacts overlays, Ctrl+comma the settings; the first
// pressed of that list acts. Escape, when no modal shows, closes the overlay page.

#include "gui/app/frame.hpp"

namespace nilvo::gui {

// Sets `flag` among the five overlay flags and clears the other four; selected_tab stays.
void show_overlay(GuiApp& app, bool GuiApp::*flag);

void keyboard_shortcuts_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
