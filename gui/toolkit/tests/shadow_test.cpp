#include "gui/toolkit/shadow.hpp"
#include "gui/toolkit/tests/support/headless.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace nilvo::gui::toolkit {
namespace {

using testing::HeadlessUi;

// The alpha a draw list lays on a point: every triangle that holds it adds its vertices' alpha
// interpolated there (small alphas add up as they blend).
float alpha_at(const ImDrawList& list, ImVec2 p) {
  float sum = 0;
  for (int i = 0; i + 2 < list.IdxBuffer.Size; i += 3) {
    const ImDrawVert& a = list.VtxBuffer[list.IdxBuffer[i]];
    const ImDrawVert& b = list.VtxBuffer[list.IdxBuffer[i + 1]];
    const ImDrawVert& c = list.VtxBuffer[list.IdxBuffer[i + 2]];
    const float d = (b.pos.y - c.pos.y) * (a.pos.x - c.pos.x) + (c.pos.x - b.pos.x) * (a.pos.y - c.pos.y);
    if (std::abs(d) < 1e-6f) continue;
    const float wa = ((b.pos.y - c.pos.y) * (p.x - c.pos.x) + (c.pos.x - b.pos.x) * (p.y - c.pos.y)) / d;
    const float wb = ((c.pos.y - a.pos.y) * (p.x - c.pos.x) + (a.pos.x - c.pos.x) * (p.y - c.pos.y)) / d;
    const float wc = 1 - wa - wb;
    if (wa < 0 || wb < 0 || wc < 0) continue;
    auto alpha = [](const ImDrawVert& v) { return static_cast<float>(v.col >> IM_COL32_A_SHIFT & 0xFF); };
    sum += wa * alpha(a) + wb * alpha(b) + wc * alpha(c);
  }
  return sum;
}

float area(const ImDrawList& list) {
  float sum = 0;
  for (int i = 0; i + 2 < list.IdxBuffer.Size; i += 3) {
    const ImVec2 a = list.VtxBuffer[list.IdxBuffer[i]].pos, b = list.VtxBuffer[list.IdxBuffer[i + 1]].pos,
                 c = list.VtxBuffer[list.IdxBuffer[i + 2]].pos;
    sum += std::abs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y)) / 2;
  }
  return sum;
}

// The shadow under an opaque card looks as the whole shadow does wherever the card leaves it
// visible, and leaves out the layers the card hides: the cards' shadow, a popup's, a square one.
TEST(ShadowUnder, SameOutsideTheBodyAndLittleUnderIt) {
  const ImVec2 min(100, 100), max(700, 320);
  const struct {
    float rounding;
    Shadow shadow;
    int hidden;  // layers of the eight that lie under the card whole
  } cases[] = {{8, Shadow{ImVec2(0, 1), 5, 0, Rgba{0, 0, 0, 14}}, 3},
               {8, Shadow{ImVec2(0, 4), 16, 0, Rgba{0, 0, 0, 40}}, 2},
               {0, Shadow{ImVec2(2, 2), 6, 1, Rgba{0, 0, 0, 60}}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shadow.blur);
    HeadlessUi ui;
    ImDrawList whole(ImGui::GetDrawListSharedData()), under(ImGui::GetDrawListSharedData());
    ui.frame([&] {
      for (ImDrawList* l : {&whole, &under}) {
        l->_ResetForNewFrame();
        l->PushClipRectFullScreen();
        l->PushTextureID(ImGui::GetIO().Fonts->TexID);
      }
      draw_shadow(whole, min, max, c.rounding, c.shadow);
      draw_shadow_under(under, min, max, c.rounding, c.shadow);
    });
    // Points on lines across the card's edges and corners, outside the card by more than the
    // anti-aliasing fringe.
    int compared = 0;
    for (float x = min.x - 30; x <= max.x + 30; x += 1.5f) {
      for (float y : {min.y - 20, min.y - 6, min.y - 2, max.y + 1.5f, max.y + 3, max.y + 8, max.y + 20}) {
        const ImVec2 p(x, y);
        EXPECT_NEAR(alpha_at(under, p), alpha_at(whole, p), 0.01f) << p.x << "," << p.y;
        ++compared;
      }
    }
    for (float y = min.y - 30; y <= max.y + 30; y += 1.5f) {
      for (float x : {min.x - 20, min.x - 3, max.x + 2, max.x + 12}) {
        const ImVec2 p(x, y);
        EXPECT_NEAR(alpha_at(under, p), alpha_at(whole, p), 0.01f) << p.x << "," << p.y;
        ++compared;
      }
    }
    EXPECT_GT(compared, 1000);
    // Eight layers, each about the card's size; the innermost that lie under the card are left out.
    EXPECT_GT(area(whole), 7 * (max.x - min.x) * (max.y - min.y));
    EXPECT_LT(area(under), area(whole) * (8 - c.hidden + 0.5f) / 8);
    EXPECT_GT(area(under), area(whole) * (8 - c.hidden - 0.5f) / 8);
  }
}

}  // namespace
}  // namespace nilvo::gui::toolkit
