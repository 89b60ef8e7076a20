// Tab on the transfer pages, as the window feeds it: from the Send page's first button the focus
// goes on through every control and comes round again (Shift+Tab backwards); on the Receive page
// Tab opens the code field for typing and the next Tab leaves it; with a dialog open Tab goes
// round the dialog's buttons only.
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/app/transfer_shared.hpp"
#include "gui/toolkit/tab_ring.hpp"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <set>

namespace nilvo::gui {
namespace {

using testing::HeadlessApp;
using toolkit::Key;
using toolkit::KeyAction;

struct Keys : ::testing::Test {
  HeadlessApp h;
  GuiApp& app = *h.app;
  void SetUp() override {
    // As the window: keyboard navigation on, Tab none of ImGui's own (window.cpp).
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.KeyMap[ImGuiKey_Space] = static_cast<int>(Key::Space);
    io.KeyMap[ImGuiKey_Enter] = static_cast<int>(Key::Enter);
    io.KeyMap[ImGuiKey_Escape] = static_cast<int>(Key::Escape);
    io.KeyMap[ImGuiKey_Backspace] = static_cast<int>(Key::Backspace);
    app.overlay_start = false;
  }
  // A tap of Tab (with Shift when `back`), then a frame for it to settle.
  void tab(bool back = false) {
    const std::uint8_t mods = back ? toolkit::ModShift : 0;
    h.frame([&](FrameInput& in) {
      in.keys.push_back({Key::Tab, KeyAction::Press, mods});
      in.keys.push_back({Key::Tab, KeyAction::Release, mods});
    });
    h.frame();
  }
  // The traced item the keyboard focus is on: "kind:text" ("" when none).
  std::string focused() const {
    ImGuiContext& g = *GImGui;
    if (g.NavWindow == nullptr || g.NavId == 0) return {};
    const ImRect r = ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[0]);
    const ImVec2 c((r.Min.x + r.Max.x) / 2, (r.Min.y + r.Max.y) / 2);
    std::string out;
    for (const auto& it : app.toolkit.trace) {
      if (it.kind == "panel" || it.kind == "window") continue;
      if (c.x >= it.min.x && c.x <= it.max.x && c.y >= it.min.y && c.y <= it.max.y) out = it.kind + ":" + it.text;
    }
    return out;
  }
  bool editing() const { return GImGui->ActiveId != 0 && GImGui->ActiveId == GImGui->NavId; }
};

TEST_F(Keys, TabGoesOnFromSendThroughEveryControlAndComesRound) {
  app.selected_tab = Page::Send;
  for (int i = 0; i < 3; ++i) h.frame();
  tab();
  EXPECT_EQ(focused(), "combo:code_style") << "the page's first control takes the keyboard";
  std::vector<std::string> seen;
  for (int i = 0; i < 12; ++i) {
    tab();
    seen.push_back(focused());
  }
  const std::set<std::string> distinct(seen.begin(), seen.end());
  EXPECT_GE(distinct.size(), 4u) << ::testing::PrintToString(seen);
  EXPECT_TRUE(distinct.contains("combo:code_style")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(distinct.contains("button:" + tr("host.add_folder"))) << ::testing::PrintToString(seen);
  EXPECT_TRUE(distinct.contains("toggle:route")) << "the action bar above the page: " << ::testing::PrintToString(seen);
  EXPECT_NE(seen[0], seen[1]);
  // Round and round in one order; Shift+Tab goes back the same way.
  const std::size_t n = distinct.size();
  EXPECT_EQ(seen[n], seen[0]) << ::testing::PrintToString(seen);
  const std::string here = focused(), before = seen[seen.size() - 2];
  tab(true);
  EXPECT_EQ(focused(), before);
  tab();
  EXPECT_EQ(focused(), here);
}

TEST_F(Keys, OnTheReceivePageTabOpensTheCodeFieldAndLeavesItAgain) {
  app.selected_tab = Page::Receive;
  app.code_field.clear();
  for (int i = 0; i < 3; ++i) h.frame();
  int tabs = 0;
  while (focused() != "field:code" && tabs < 8) {
    tab();
    ++tabs;
  }
  ASSERT_EQ(focused(), "field:code") << "Tab never reached the code field";
  EXPECT_TRUE(editing()) << "reached by Tab, the field takes the letters typed";
  h.frame([](FrameInput& in) { in.text = "K"; });
  h.frame();
  EXPECT_EQ(app.code_field, "K");
  tab();
  EXPECT_NE(focused(), "field:code") << "Tab was kept by the code field";
  EXPECT_FALSE(editing());
  EXPECT_EQ(focused(), "button:" + tr("form.paste"));
  tab(true);
  EXPECT_EQ(focused(), "field:code");
}

TEST_F(Keys, WithADialogOpenTabGoesRoundItsButtons) {
  app.selected_tab = Page::Send;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    app.transfer_shared->value.phase = kPhaseRunning;
  }
  app.stop_confirm_open = true;
  for (int i = 0; i < 3; ++i) h.frame();
  std::set<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    tab();
    seen.insert(focused());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"button:" + tr("common.cancel"), "button:" + tr("activity.stop_confirm")}));
}

// The ring's rule: the next enabled stop in drawing order, round the end, backwards with Shift;
// nothing from an item that is no stop.
TEST(TabRing, NextStop) {
  using toolkit::TabStop;
  const auto stop = [](ImGuiID id, bool enabled = true) {
    TabStop s;
    s.id = id;
    s.window = 9;
    s.enabled = enabled;
    return s;
  };
  const std::vector<TabStop> stops = {stop(1, false), stop(2), stop(3, false), stop(4)};
  EXPECT_EQ(toolkit::next_tab_stop(stops, 1, false)->id, 2u) << "from a disabled stop";
  EXPECT_EQ(toolkit::next_tab_stop(stops, 2, false)->id, 4u) << "past a disabled one";
  EXPECT_EQ(toolkit::next_tab_stop(stops, 4, false)->id, 2u) << "round the end";
  EXPECT_EQ(toolkit::next_tab_stop(stops, 2, true)->id, 4u) << "backwards round the start";
  EXPECT_EQ(toolkit::next_tab_stop(stops, 7, false), nullptr);
  EXPECT_EQ(toolkit::next_tab_stop(stops, 0, false), nullptr);
  EXPECT_EQ(toolkit::next_tab_stop({stop(5)}, 5, false), nullptr) << "nowhere else to go";
}

}  // namespace
}  // namespace nilvo::gui
