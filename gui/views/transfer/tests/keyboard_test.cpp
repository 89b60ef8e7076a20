// Tab on the transfer pages, as the window feeds it: from the Send page's first button the focus
// goes on through every control and comes round again (Shift+Tab backwards); on the Receive page
// Tab opens the code field for typing and the next Tab leaves it; with a dialog open Tab goes
// round the dialog's buttons only; a control that had the keyboard and goes (the drop zone once
// a file is listed, Clear once the list is empty) hands it on, so Tab still reaches Send.
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/app/transfer_shared.hpp"
#include "gui/toolkit/tab_ring.hpp"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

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
  // Tabs until `want` has the keyboard (at most `limit`); whether it got it.
  bool tab_to(const std::string& want, int limit = 16) {
    for (int i = 0; i < limit && focused() != want; ++i) tab();
    return focused() == want;
  }
  // Space on the control that has the keyboard, as a keyboard user answers it.
  void press_space() {
    h.frame([](FrameInput& in) { in.keys.push_back({Key::Space, KeyAction::Press, 0}); });
    h.frame([](FrameInput& in) { in.keys.push_back({Key::Space, KeyAction::Release, 0}); });
    h.frame();
  }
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

TEST_F(Keys, WhenTheFocusedControlGoesTheNextOneTakesTheKeyboard) {
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("nilvo_gui_keys_" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "x";
  app.selected_tab = Page::Send;
  app.code_field = std::string(26, 'A');
  for (int i = 0; i < 3; ++i) h.frame();
  const std::string zone = "zone:" + tr("host.drop_hint"), clear = "button:" + tr("common.clear");
  ASSERT_TRUE(tab_to(zone)) << "Tab never reached the drop zone";
  // The file comes back from the dialog the zone opened: the zone gives way to the list.
  ASSERT_TRUE(agent::build_catalog(*app.send_list, file.string()).has_value());
  h.frame();
  h.frame();
  EXPECT_EQ(focused(), "button:" + tr("host.add_folder")) << "the control after the drop zone";
  EXPECT_TRUE(tab_to("button:" + tr("lan.send"))) << "Tab could not reach Send";
  ASSERT_TRUE(tab_to(clear));
  press_space();
  ASSERT_TRUE(agent::catalog_file_list(*app.send_list).empty()) << "Space did not press Clear";
  h.frame();
  const std::string after = focused();
  EXPECT_FALSE(after.empty()) << "Clear took the keyboard with it";
  EXPECT_NE(after, clear);
  tab(true);
  EXPECT_FALSE(focused().empty());
  EXPECT_NE(focused(), after) << "Shift+Tab goes on from there";
  EXPECT_TRUE(tab_to(zone));
  fs::remove(file);
}

// A stop of the ring, in one window.
toolkit::TabStop stop(ImGuiID id, bool enabled = true) {
  toolkit::TabStop s;
  s.id = id;
  s.window = 9;
  s.enabled = enabled;
  return s;
}

// The ring's rule: the next enabled stop in drawing order, round the end, backwards with Shift;
// nothing from an item that is no stop.
TEST(TabRing, NextStop) {
  using toolkit::TabStop;
  const std::vector<TabStop> stops = {stop(1, false), stop(2), stop(3, false), stop(4)};
  EXPECT_EQ(toolkit::next_tab_stop(stops, 1, false)->id, 2u) << "from a disabled stop";
  EXPECT_EQ(toolkit::next_tab_stop(stops, 2, false)->id, 4u) << "past a disabled one";
  EXPECT_EQ(toolkit::next_tab_stop(stops, 4, false)->id, 2u) << "round the end";
  EXPECT_EQ(toolkit::next_tab_stop(stops, 2, true)->id, 4u) << "backwards round the start";
  EXPECT_EQ(toolkit::next_tab_stop(stops, 7, false), nullptr);
  EXPECT_EQ(toolkit::next_tab_stop(stops, 0, false), nullptr);
  EXPECT_EQ(toolkit::next_tab_stop({stop(5)}, 5, false), nullptr) << "nowhere else to go";
}

// Who takes the keyboard from a stop that is drawn no more: the first later stop still drawn and
// enabled, else the nearest earlier one; none when nothing is left or the stop was never seen.
TEST(TabRing, StandInForAVanishedStop) {
  using toolkit::TabStop;
  const std::vector<TabStop> before = {stop(1), stop(2), stop(3), stop(4), stop(5)};
  struct Case {
    std::vector<TabStop> now;
    ImGuiID gone;
    ImGuiID want;  // 0: none
    const char* what;
  };
  const std::vector<Case> cases = {
      {{stop(1), stop(2), stop(9), stop(4), stop(5)}, 3, 4, "the one after it"},
      {{stop(1), stop(2), stop(4, false), stop(5)}, 3, 5, "past a disabled one"},
      {{stop(1), stop(2), stop(7)}, 3, 2, "the one before when none after is left"},
      {{stop(4), stop(2)}, 3, 4, "found wherever it is drawn now"},
      {{stop(8)}, 3, 0, "nothing of the ring is left"},
      {{stop(1), stop(2)}, 6, 0, "a stop the ring never held"},
  };
  for (const auto& c : cases) {
    const TabStop* s = toolkit::stand_in_stop(before, c.gone, c.now);
    EXPECT_EQ(s == nullptr ? 0u : s->id, c.want) << c.what;
  }
}

}  // namespace
}  // namespace nilvo::gui
