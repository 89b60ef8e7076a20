/*
 * Places and paints the count badge: nav_badge takes its point from badge_centre, fills the disc
 * there and draws the text of badge_text over it.
 */
#include "gui/toolkit/badge.hpp"

#include "gui/toolkit/context.hpp"

namespace nilvo::gui {

std::string badge_text(std::uint64_t count) { return count < 10 ? std::to_string(count) : std::string("9+"); }

ImVec2 badge_centre(ImVec2 min, ImVec2 max, bool centred) {
  // An entry from (0, 0) to (60, 40) gives (40, 11) when centred, else (26, 11).
  const float x = centred ? (min.x + max.x) * 0.5f + 10.0f : min.x + 26.0f;
  return ImVec2(x, (min.y + max.y) * 0.5f - 9.0f);
}

void nav_badge(ImDrawList& painter, ImVec2 min, ImVec2 max, std::uint64_t count, bool centred) {
  const ImVec2 c = badge_centre(min, max, centred);
  const auto& tk = toolkit::tk();
  painter.AddCircleFilled(c, 7.0f, tk.palette.selection_fill.u32(), 20);
  const std::string text = badge_text(count);
  ImFont* font = tk.fonts.at(9);
  // Without the 9-point font the disc stays, with no number in it.
  if (font == nullptr) return;
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.c_str());
  painter.AddText(font, font->FontSize, ImVec2(c.x - size.x * 0.5f, c.y - size.y * 0.5f), IM_COL32(255, 255, 255, 255),
                  text.c_str());
}

}  // namespace nilvo::gui
