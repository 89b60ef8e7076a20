#include "gui/toolkit/damage.hpp"
#include "gui/toolkit/tests/support/headless.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nilvo::gui::toolkit {
namespace {

using testing::HeadlessUi;

// A full-window page of a few shapes: a square whose place and colour the case sets, a second
// square far from it, a text, and one shape clipped away entirely.
struct Scene {
  ImVec2 square{100, 100};
  ImU32 square_colour = IM_COL32(200, 40, 40, 255);
  ImVec2 far_square{1100, 800};
  std::string text = "12.5 MB/s";
  bool overlap_swapped = false;  // two overlapping translucent squares, drawn the other way round
  ImU32 hidden_colour = IM_COL32(0, 0, 255, 255);  // a square outside its clip rectangle

  void operator()() const {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    ImDrawList* d = ImGui::GetWindowDrawList();
    d->AddRectFilled(square, ImVec2(square.x + 40, square.y + 40), square_colour);
    d->AddRectFilled(far_square, ImVec2(far_square.x + 40, far_square.y + 40), IM_COL32(40, 200, 40, 255));
    d->AddText(ImVec2(600, 400), IM_COL32_WHITE, text.c_str());
    const ImU32 a = IM_COL32(255, 0, 0, 128), b = IM_COL32(0, 255, 0, 128);
    d->AddRectFilled(ImVec2(600, 100), ImVec2(660, 160), overlap_swapped ? b : a);
    d->AddRectFilled(ImVec2(620, 120), ImVec2(680, 180), overlap_swapped ? a : b);
    d->PushClipRect(ImVec2(0, 600), ImVec2(100, 700));
    d->AddRectFilled(ImVec2(300, 600), ImVec2(340, 640), hidden_colour);
    d->PopClipRect();
    ImGui::End();
  }
};

struct Damage {
  HeadlessUi ui;
  DamageTracker tracker;
  std::vector<PixelRect> draw(const Scene& scene) {
    ui.frame([&] { scene(); });
    return tracker.update(*ImGui::GetDrawData());
  }
};

bool covers(const std::vector<PixelRect>& rects, int x, int y) {
  for (const auto& r : rects) {
    if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
  }
  return false;
}

long long area(const std::vector<PixelRect>& rects) {
  long long a = 0;
  for (const auto& r : rects) a += r.area();
  return a;
}

TEST(DamageTracker, TheFirstFrameIsWholeAndTheSameFrameAgainIsNothing) {
  Damage d;
  Scene scene;
  EXPECT_EQ(d.draw(scene), (std::vector<PixelRect>{{0, 0, 1280, 940}}));
  EXPECT_TRUE(d.draw(scene).empty());
  EXPECT_TRUE(d.draw(scene).empty());
  d.tracker.invalidate();
  EXPECT_EQ(d.draw(scene), (std::vector<PixelRect>{{0, 0, 1280, 940}}));
  EXPECT_TRUE(d.draw(scene).empty());
}

// Each change damages the tiles around it, and only those: the old and new places of what
// moved, what changed colour or text, overlapping shapes drawn in another order.
TEST(DamageTracker, EachChangeDamagesOnlyItsOwnTiles) {
  struct Case {
    const char* name;
    void (*change)(Scene&);
    int x, y;  // a pixel that must be damaged
  };
  const Case cases[] = {
      {"moved square, old place", [](Scene& s) { s.square = ImVec2(100, 300); }, 120, 120},
      {"moved square, new place", [](Scene& s) { s.square = ImVec2(100, 300); }, 120, 320},
      {"colour", [](Scene& s) { s.square_colour = IM_COL32(200, 40, 41, 255); }, 120, 120},
      {"text", [](Scene& s) { s.text = "92.5 MB/s"; }, 603, 405},
      {"drawing order", [](Scene& s) { s.overlap_swapped = true; }, 630, 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Damage d;
    Scene scene;
    (void)d.draw(scene);
    c.change(scene);
    const auto rects = d.draw(scene);
    ASSERT_FALSE(rects.empty());
    EXPECT_TRUE(covers(rects, c.x, c.y));
    EXPECT_FALSE(covers(rects, 1110, 810)) << "the far square did not change";
    EXPECT_LT(area(rects), 1280 * 940 / 20) << "a small change redraws a small part";
    for (const auto& r : rects) {
      EXPECT_EQ(r.x0 % DamageTracker::kTile, 0);
      EXPECT_EQ(r.y0 % DamageTracker::kTile, 0);
      EXPECT_LE(r.x1, 1280);
      EXPECT_LE(r.y1, 940);
    }
    EXPECT_TRUE(d.draw(scene).empty()) << "and the frame after it, unchanged, draws nothing";
  }
}

// What the clip hides changes no pixel; two changes far apart stay two small rectangles.
TEST(DamageTracker, ClippedChangesAreNothingAndFarChangesStayApart) {
  Damage d;
  Scene scene;
  (void)d.draw(scene);
  scene.hidden_colour = IM_COL32(0, 255, 255, 255);
  EXPECT_TRUE(d.draw(scene).empty());
  scene.square_colour = IM_COL32(1, 2, 3, 255);
  scene.far_square = ImVec2(1100, 850);
  const auto rects = d.draw(scene);
  EXPECT_TRUE(covers(rects, 120, 120));
  EXPECT_TRUE(covers(rects, 1110, 860));
  EXPECT_FALSE(covers(rects, 640, 470)) << "nothing between them";
  EXPECT_LE(rects.size(), DamageTracker::kMaxRects);
}

// A framebuffer of another size, or a scale, is drawn whole; a draw callback blinds the tracker.
TEST(DamageTracker, ANewSizeOrACallbackDrawsEverything) {
  HeadlessUi ui;
  DamageTracker tracker;
  Scene scene;
  ui.frame([&] { scene(); });
  (void)tracker.update(*ImGui::GetDrawData());
  ImGui::GetIO().DisplaySize = ImVec2(1000, 700);
  ui.frame([&] { scene(); });
  EXPECT_EQ(tracker.update(*ImGui::GetDrawData()), (std::vector<PixelRect>{{0, 0, 1000, 700}}));
  ImGui::GetIO().DisplayFramebufferScale = ImVec2(2, 2);
  ui.frame([&] { scene(); });
  EXPECT_EQ(tracker.update(*ImGui::GetDrawData()), (std::vector<PixelRect>{{0, 0, 2000, 1400}}));
  ui.frame([&] { scene(); });
  EXPECT_TRUE(tracker.update(*ImGui::GetDrawData()).empty());
  auto with_callback = [&] {
    scene();
    ImGui::Begin("page");
    ImGui::GetWindowDrawList()->AddCallback([](const ImDrawList*, const ImDrawCmd*) {}, nullptr);
    ImGui::End();
  };
  ui.frame(with_callback);
  EXPECT_EQ(tracker.update(*ImGui::GetDrawData()), (std::vector<PixelRect>{{0, 0, 2000, 1400}}));
  ui.frame([&] { scene(); });
  EXPECT_EQ(tracker.update(*ImGui::GetDrawData()), (std::vector<PixelRect>{{0, 0, 2000, 1400}}));
}

}  // namespace
}  // namespace nilvo::gui::toolkit
