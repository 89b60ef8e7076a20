/*
 * Checks the badge's text and centre as plain values, then draws it in a headless ImGui frame and
 * looks for its colours among the vertices.
 */
#include "gui/toolkit/badge.hpp"

#include "gui/toolkit/tests/support/headless.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

TEST(NavBadge, TextAndPlace) {
  EXPECT_EQ(badge_text(0), "0");
  EXPECT_EQ(badge_text(9), "9");
  // Ten is the first count shortened; nine still shows as itself.
  EXPECT_EQ(badge_text(10), "9+");
  EXPECT_EQ(badge_text(12345), "9+");
  const ImVec2 min(0, 100), max(210, 134);
  EXPECT_EQ(badge_centre(min, max, false).x, 26);
  EXPECT_EQ(badge_centre(min, max, false).y, 108);
  // 115 lies 10 to the right of the rectangle's middle, (0 + 210) / 2 = 105.
  EXPECT_EQ(badge_centre(min, max, true).x, 115);
}

TEST(NavBadge, PaintsTheSelectionFillAndWhiteText) {
  toolkit::testing::HeadlessUi ui;
  ui.tk().palette.selection_fill = {0, 120, 212, 255};
  const auto body = [] {
    ImGui::Begin("rail");
    nav_badge(*ImGui::GetWindowDrawList(), ImVec2(0, 100), ImVec2(210, 134), 12, false);
    ImGui::End();
  };
  ui.frame(body);  // a new window shows from its second frame
  ui.frame(body);
  bool fill = false, text = false;
  // One vertex of each colour is enough; where it lies is not checked.
  for (ImU32 c : ui.vertex_colors()) {
    fill = fill || c == IM_COL32(0, 120, 212, 255);
    text = text || c == IM_COL32(255, 255, 255, 255);
  }
  EXPECT_TRUE(fill);
  EXPECT_TRUE(text);
}

}  // namespace
}  // namespace nilvo::gui
