#pragma once
// The two palettes of the desktop client and the frame step that writes one of them into the
// toolkit's style every frame (never cached: a change of the setting or of the desktop's scheme
// shows in the next frame).

#include "gui/app/frame_types.hpp"
#include "gui/toolkit/palette.hpp"

#include <string_view>

namespace nilvo::gui {

const toolkit::Palette& dark_palette();
const toolkit::Palette& light_palette();

// "dark" and "light" (exactly) choose; anything else follows the desktop when it reports a
// scheme, else keeps `applied_dark`.
bool resolve_dark(std::string_view theme, OsTheme os, bool applied_dark);

// Step 23: sets applied_dark and writes the chosen palette into the style and the toolkit.
void theme_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
