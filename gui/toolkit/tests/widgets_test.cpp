#include "gui/toolkit/modal.hpp"
#include "gui/toolkit/tests/support/headless.hpp"
#include "gui/toolkit/widgets.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui::toolkit {
namespace {

using testing::FrameFeed;
using testing::HeadlessUi;

TEST(EaseOutCubic, EndsAndShape) {
  EXPECT_FLOAT_EQ(ease_out_cubic(0), 0);
  EXPECT_FLOAT_EQ(ease_out_cubic(1), 1);
  EXPECT_FLOAT_EQ(ease_out_cubic(0.5f), 0.875f);
}

struct SwitchPage {
  bool on = false;
  Response r;
  void operator()() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(300, 200));
    ImGui::Begin("page");
    r = toggle_switch("switch", &on);
    ImGui::End();
  }
};

TEST(ToggleSwitch, ClickFlipsAndTakesFortyByTwentyTwo) {
  HeadlessUi ui;
  SwitchPage page;
  ui.frame([&] { page(); });
  EXPECT_FLOAT_EQ(page.r.max.x - page.r.min.x, 40);
  EXPECT_FLOAT_EQ(page.r.max.y - page.r.min.y, 22);
  const ImVec2 mid((page.r.min.x + page.r.max.x) / 2, (page.r.min.y + page.r.max.y) / 2);
  ui.click_at(mid, [&] { page(); });
  EXPECT_TRUE(page.on);
  ui.click_at(mid, [&] { page(); });
  EXPECT_FALSE(page.on);
}

// The knob moves over the animation time and, toggled back half-way, returns from where it is.
TEST(AnimateBool, MovesOverTheAnimationTimeAndReversesFromWhereItIs) {
  HeadlessUi ui;
  float v = -1;
  bool target = false;
  const auto body = [&] {
    ImGui::Begin("anim");
    v = animate_bool(ImGui::GetID("x"), target);
    ImGui::End();
  };
  ui.frame(body);
  EXPECT_EQ(v, 0);  // a new id starts at its target
  target = true;
  ui.frame(body, FrameFeed::after(kAnimationTime / 2));
  const float half = v;
  EXPECT_GT(half, 0.5f);  // eased out: ahead of the linear half
  EXPECT_LT(half, 1.0f);
  EXPECT_TRUE(ui.tk().repaint.has_value());  // still moving: a repaint is asked for
  target = false;
  ui.frame(body, FrameFeed::after(kAnimationTime / 4));
  EXPECT_LT(v, half);
  EXPECT_GT(v, 0);
  ui.frame(body, FrameFeed::after(kAnimationTime));
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(ui.tk().repaint.has_value());
}

// The dimming layer takes the pointer: a button behind an open modal does not react, and the
// modal's own button does.
TEST(Modal, DimmingLayerTakesThePointer) {
  HeadlessUi ui;
  bool behind = false, inside = false, show_modal = true;
  ImVec2 behind_at, inside_at;
  const auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("page");
    if (button("Behind")) behind = true;
    behind_at = ImGui::GetItemRectMin();
    ImGui::End();
    if (show_modal) {
      if (begin_modal("ask", "Question", kDimStrong)) {
        if (button("Inside")) inside = true;
        inside_at = ImGui::GetItemRectMin();
      }
      end_modal();
    }
  };
  for (int i = 0; i < 3; ++i) ui.frame(body);  // the auto-sized window settles
  ui.click_at(ImVec2(behind_at.x + 4, behind_at.y + 4), body);
  EXPECT_FALSE(behind);
  ui.click_at(ImVec2(inside_at.x + 4, inside_at.y + 4), body);
  EXPECT_TRUE(inside);
  show_modal = false;
  ui.click_at(ImVec2(behind_at.x + 4, behind_at.y + 4), body);
  EXPECT_TRUE(behind);
}

TEST(Modal, DimsWithTheGivenAlphaAndTracesItsWindow) {
  HeadlessUi ui;
  ui.tk().tracing = true;
  const auto body = [&] {
    if (begin_modal("stop", "Stop current transfer?", kDimLight)) ImGui::TextUnformatted("body");
    end_modal();
  };
  ui.frame(body);
  ui.frame(body);
  bool dim = false;
  for (ImU32 c : ui.vertex_colors()) dim = dim || c == IM_COL32(0, 0, 0, 170);
  EXPECT_TRUE(dim);
  bool traced = false;
  for (const auto& item : ui.tk().trace) traced = traced || (item.kind == "dialog" && item.text == "Stop current transfer?");
  EXPECT_TRUE(traced);
}

TEST(Widgets, LinkAndRightAlignedRow) {
  HeadlessUi ui;
  ui.tk().tracing = true;
  ImVec2 right;
  float region = 0;
  const auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(500, 200));
    ImGui::Begin("row");
    ImGui::TextUnformatted("left");
    ImGui::SameLine();
    const float w = text_width("Firewall: ready");
    align_right(w);
    link("Firewall: ready");
    right = ImGui::GetItemRectMax();
    region = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    ImGui::End();
  };
  ui.frame(body);
  EXPECT_NEAR(right.x, region, 1.0f);
  bool traced = false;
  for (const auto& item : ui.tk().trace) traced = traced || (item.kind == "link" && item.text == "Firewall: ready");
  EXPECT_TRUE(traced);
}

}  // namespace
}  // namespace nilvo::gui::toolkit
