#pragma once
// Keyboard shortcuts, read from the frame's key log: Ctrl with a digit selects a page as the
// navigation rail's entries do (1 Send, 2 Receive, 3 nCloud, 4 Storages, 5 Activity, 6 Speed
// test, 7 Contacts; the keypad's digits alike), Ctrl+comma opens the settings, and Escape closes
// the page shown over the tabs. None of them acts while a modal dialog shows: it takes every key.

#include "gui/app/frame_types.hpp"

#include <cstdint>

namespace nilvo::gui {

enum class Shortcut : std::uint8_t { None, Send, Receive, Cloud, Connections, Activity, Speedtest, Contacts, Settings };

// The first shortcut of the list pressed in this frame (the rest are skipped).
Shortcut pressed_shortcut(const toolkit::KeyLog& keys);
void apply_shortcut(GuiApp& app, Shortcut shortcut);
// Escape closes the overlay: no modal and no pop-up (a drop-down) shows, an overlay is set and
// Escape was pressed.
// Called before each frame begins: whether a pop-up (a drop-down) was open then, which the
// frame's Escape closes before the shortcuts see it.
void note_popups_before_frame();
bool escape_closes_overlay(const GuiApp& app, const toolkit::KeyLog& keys, bool modal_open, bool popup_open = false);

// Step 26.
void shortcuts_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
