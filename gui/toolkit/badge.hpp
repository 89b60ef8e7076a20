#pragma once
// The count badge of the navigation rail. (The on/off switch is toolkit::toggle_switch.)

#include <imgui.h>

#include <cstdint>
#include <string>

namespace nilvo::gui {

// The badge's text: the count below 10, else "9+".
std::string badge_text(std::uint64_t count);
// The badge's centre on an entry's rectangle: 10 right of the middle when `centred` (the
// collapsed rail), else 26 right of the left edge; 9 above the vertical middle.
ImVec2 badge_centre(ImVec2 min, ImVec2 max, bool centred);
// Paints the badge: a circle of radius 7 in the palette's selection fill and the text at 9
// points in white, centred on it.
void nav_badge(ImDrawList& painter, ImVec2 min, ImVec2 max, std::uint64_t count, bool centred);

}  // namespace nilvo::gui
