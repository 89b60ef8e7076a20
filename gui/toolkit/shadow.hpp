#pragma once
// Shadows under opaque bodies (the cards of the pages): the shadow of palette.hpp's
// draw_shadow, drawn only where the body leaves it visible.

#include "gui/toolkit/palette.hpp"

#include <imgui.h>

namespace nilvo::gui::toolkit {

// The same shadow under a body that the caller fills opaquely over [min, max] (corner radius
// `rounding`) right after: each layer only where the body leaves it visible, as a band along its
// edge. Under a software renderer a card's shadow then costs its outline's pixels, not eight
// times its area.
void draw_shadow_under(ImDrawList& list, ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow);

}  // namespace nilvo::gui::toolkit
