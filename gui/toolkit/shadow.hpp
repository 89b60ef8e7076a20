#pragma once
// Shadows under opaque bodies (the cards of the pages): the shadow of palette.hpp's
// draw_shadow, drawn only where the body leaves it visible.

#include "gui/toolkit/palette.hpp"

#include <imgui.h>

namespace nilvo::gui::toolkit {

// The same shadow under a body that the caller fills opaquely over [min, max] (corner radius
// `rounding`) right after: the layers that the body hides whole are left out (the same pixels;
// under a software renderer each layer costs the card's whole area).
void draw_shadow_under(ImDrawList& list, ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow);

}  // namespace nilvo::gui::toolkit
