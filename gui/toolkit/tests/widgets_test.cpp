#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/modal.hpp"
#include "gui/toolkit/tests/support/headless.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/toolkit/widgets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <imgui_internal.h>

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

// The pointer over every control that answers it is the pointing hand: the toolkit's own and
// ImGui's drawn directly by a page alike; a greyed control, a label and the window's scroll bar
// keep the arrow, a text field has its I-beam.
TEST(PointerShape, TheHandOverEveryEnabledControl) {
  struct Case {
    const char* name;
    std::function<void()> draw;  // one item, traced under `name`
    ImGuiMouseCursor expect;
  };
  bool box = false, open_header = false;
  int count = 5;
  std::string text = "typed";
  const Case cases[] = {
      {"button", [] { button("button"); }, ImGuiMouseCursor_Hand},
      {"checkbox", [&] { views::checkbox("checkbox", &box); }, ImGuiMouseCursor_Hand},
      {"radio", [] { views::radio("radio", false); }, ImGuiMouseCursor_Hand},
      {"choice", [] { views::choice("choice", false); }, ImGuiMouseCursor_Hand},
      {"combo", [] { if (views::begin_combo("##combo", "combo", 120)) views::end_combo(); }, ImGuiMouseCursor_Hand},
      {"header", [&] { open_header = views::collapsing_header("header"); }, ImGuiMouseCursor_Hand},
      {"slider", [&] { views::slider_int("##slider", &count, 1, 20, "%d s", 80); }, ImGuiMouseCursor_Hand},
      {"switch", [&] { toggle_switch("switch", &box); trace_last_item("switch", "switch"); }, ImGuiMouseCursor_Hand},
      {"direct", [] { ImGui::Button("direct"); trace_last_item("button", "direct"); }, ImGuiMouseCursor_Hand},
      {"selectable", [] { ImGui::Selectable("selectable", false, 0, ImVec2(100, 0)); trace_last_item("choice", "selectable"); },
       ImGuiMouseCursor_Hand},
      {"greyed", [] { ImGui::BeginDisabled(); button("greyed"); ImGui::EndDisabled(); }, ImGuiMouseCursor_Arrow},
      {"label", [] { label("label", 15); }, ImGuiMouseCursor_Arrow},
      {"field", [&] { ImGui::SetNextItemWidth(120); text_field("##field", text); trace_last_item("field", "field"); },
       ImGuiMouseCursor_TextInput},
  };
  for (const auto& c : cases) {
    HeadlessUi ui;
    ui.tk().tracing = true;
    const auto body = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 200));
      ImGui::Begin("page");
      c.draw();
      ImGui::End();
    };
    ui.frame(body);
    const TraceItem* item = nullptr;
    for (const auto& t : ui.tk().trace) {
      if (t.text == c.name) item = &t;
    }
    ASSERT_NE(item, nullptr) << c.name;
    const ImVec2 at(item->min.x + 4, (item->min.y + item->max.y) * 0.5f);
    ui.frame(body, FrameFeed::at(at));
    ui.frame(body, FrameFeed::at(at));
    EXPECT_EQ(ImGui::GetMouseCursor(), c.expect) << c.name;
  }
}

TEST(PointerShape, TheScrollBarKeepsTheArrow) {
  HeadlessUi ui;
  const auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(300, 100));
    ImGui::Begin("long", nullptr, ImGuiWindowFlags_AlwaysVerticalScrollbar);
    for (int i = 0; i < 40; ++i) ImGui::TextUnformatted("line");
    ImGui::End();
  };
  ui.frame(body);
  ui.frame(body, FrameFeed::at(ImVec2(295, 50)));
  ui.frame(body, FrameFeed::at(ImVec2(295, 50)));
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
}

// An open drop-down traces only the entries its list shows: those scrolled out of it are not
// there to click.
TEST(Combo, TracesOnlyTheEntriesInView) {
  HeadlessUi ui;
  ui.tk().tracing = true;
  const auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 600));
    ImGui::Begin("form");
    if (views::begin_combo("##provider", "Amazon S3", 200)) {
      for (int i = 0; i < 30; ++i) views::choice("Provider " + std::to_string(i), i == 0);
      views::end_combo();
    }
    ImGui::End();
  };
  ui.frame(body);
  const TraceItem combo = ui.tk().trace.at(0);
  ui.click_at(ImVec2((combo.min.x + combo.max.x) * 0.5f, (combo.min.y + combo.max.y) * 0.5f), body);
  ui.frame(body);
  ImGuiWindow* list = nullptr;
  for (ImGuiWindow* w : GImGui->Windows) {
    if (w->Active && (w->Flags & ImGuiWindowFlags_Popup) != 0) list = w;
  }
  ASSERT_NE(list, nullptr) << "the list is open";
  int traced = 0;
  for (const auto& item : ui.tk().trace) {
    if (item.kind != "choice") continue;
    ++traced;
    EXPECT_GE(item.min.y, list->InnerClipRect.Min.y - 0.5f) << item.text;
    EXPECT_LE(item.max.y, list->InnerClipRect.Max.y + 0.5f) << item.text;
  }
  EXPECT_GT(traced, 0);
  EXPECT_LT(traced, 30);
}

// A collapsing header has no frame (the palette's), and opens on a click.
TEST(CollapsingHeader, UnframedAndOpensOnAClick) {
  const auto drawn = [](bool framed, bool& open, bool click) {
    HeadlessUi ui;
    ui.tk().tracing = true;
    ui.tk().palette.collapsing_header_frame = framed;
    ui.tk().palette.inactive.weak_fill = Rgba{1, 2, 3, 255};
    const auto body = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 100));
      ImGui::Begin("h");
      ImGui::PushStyleColor(ImGuiCol_Header, Rgba{1, 2, 3, 255}.vec4());
      open = views::collapsing_header("Connection settings##s");
      ImGui::PopStyleColor();
      ImGui::End();
    };
    ui.frame(body);
    ui.frame(body);
    const auto colours = ui.vertex_colors();
    const bool filled = std::find(colours.begin(), colours.end(), IM_COL32(1, 2, 3, 255)) != colours.end();
    if (click) {
      EXPECT_EQ(ui.tk().trace.size(), 1u);
      const TraceItem& header = ui.tk().trace.at(0);
      ui.click_at(ImVec2(header.min.x + 30, (header.min.y + header.max.y) * 0.5f), body);
    }
    return filled;
  };
  bool open = false;
  EXPECT_TRUE(drawn(true, open, false));
  EXPECT_FALSE(drawn(false, open, false));
  EXPECT_FALSE(open);
  (void)drawn(false, open, true);
  EXPECT_TRUE(open);
}

// The slider's value stands beside its track, right of the handle's whole travel; a drag to the
// track's right end gives the highest value; the handle is a circle as tall as the frame allows.
TEST(Slider, TheValueStandsBesideTheHandle) {
  HeadlessUi ui;
  ui.tk().tracing = true;
  int secs = 10;
  bool changed = false;
  const auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 100));
    ImGui::Begin("s");
    changed = views::slider_int("##st-secs", &secs, 1, 20, "%d s", 80) || changed;
    ImGui::End();
  };
  ui.frame(body);
  const TraceItem *track = nullptr, *value = nullptr;
  for (const auto& t : ui.tk().trace) {
    if (t.kind == "slider" && t.text == "st-secs") track = &t;
    if (t.kind == "label" && t.text == "10 s") value = &t;
  }
  ASSERT_NE(track, nullptr);
  ASSERT_NE(value, nullptr);
  EXPECT_FLOAT_EQ(track->max.x - track->min.x, 80);
  EXPECT_GE(value->min.x, track->max.x);
  const float y = (track->min.y + track->max.y) * 0.5f;
  ui.frame(body, FrameFeed::at(ImVec2(track->min.x + 40, y)));
  ui.frame(body, FrameFeed::at(ImVec2(track->min.x + 40, y), true));
  ui.frame(body, FrameFeed::at(ImVec2(track->max.x + 30, y), true));
  ui.frame(body, FrameFeed::at(ImVec2(track->max.x + 30, y), false));
  EXPECT_TRUE(changed);
  EXPECT_EQ(secs, 20);
}

}  // namespace
}  // namespace nilvo::gui::toolkit
