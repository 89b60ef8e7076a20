#pragma once
// The folder chooser row: a text field with the folder as the user sees it, and at its right end
// a "…" button (36 x 30 points, hover text "Choose…") that opens the platform's folder dialog on
// the blocking pool (picker.hpp); the chosen folder replaces the text when it comes back, also a
// path the user was still typing. The row neither checks nor normalises the text.

#include "gui/app/record.hpp"

#include <string>

namespace nilvo::gui {

inline constexpr float kChooseButtonWidth = 36;
inline constexpr float kChooseButtonHeight = 30;

// The text field's width in a row `available` points wide: what the button leaves, never below 0.
float folder_field_width(float available, float spacing);

// Draws the row over `folder`; the button opens the dialog for `what`.
void folder_chooser_row(GuiApp& app, const char* id, std::string& folder, PickFor what);

}  // namespace nilvo::gui
