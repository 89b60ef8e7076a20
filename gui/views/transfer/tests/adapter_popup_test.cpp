// The multiconnect indicator's adapter pop-up: the note and greyed controls while a transfer
// connects or runs, the paths the engine reports with their rates, a click that opens it, a
// second click and Escape that close it, and a setting changed in it reaching the record.
#include "gui/views/transfer/adapter_popup.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/toolkit/key_log.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using testing::HeadlessApp;
using testing::traced;
using testing::click_traced;

// One set of three paths goes to the model in every case, so the phase alone decides the note, the
// editable flag and the rows. While running, wlan0 at 0.5 is dropped and the other two keep their
// order, which gives 2 rows out of 3; in the other phases the same paths give none.
TEST(AdapterPopup, NoteAndPathsByPhase) {
  const std::vector<agent::PathRate> paths = {{"eth0", 12'500'000}, {"wlan0", 0.5}, {"usb0", 3'000'000}};
  struct Case {
    std::uint8_t phase;
    bool note;
    std::size_t rows;
  } cases[] = {{kPhaseIdle, false, 0}, {kPhaseConnecting, true, 0}, {kPhaseRunning, true, 2},
               {kPhaseDone, false, 0}, {kPhaseFailed, false, 0}};
  for (const auto& c : cases) {
    const auto m = adapter_popup_model(c.phase, paths);
    EXPECT_EQ(m.title, tr("statusbar.mc_panel_title"));
    EXPECT_EQ(m.note.has_value(), c.note) << int(c.phase);
    EXPECT_EQ(m.editable, !c.note) << int(c.phase);
    // An assert, not an expect: a wrong size ends the test here, before paths[0] and paths[1] are
    // indexed below.
    ASSERT_EQ(m.paths.size(), c.rows) << int(c.phase);
  }
  const auto running = adapter_popup_model(kPhaseRunning, paths);
  EXPECT_EQ(running.note, tr("settings.applies_next_transfer"));
  EXPECT_EQ(running.paths[0].name, "eth0");
  EXPECT_EQ(running.paths[0].rate, format_rate(12'500'000));
  EXPECT_EQ(running.paths[1].name, "usb0") << "a path that moves nothing is left out";
}

class AdapterPopupWindow : public ::testing::Test {
 protected:
  // The hook stands in for the settings content with a single checkbox. It is traced straight
  // after it is drawn, because the trace call takes ImGui's last item. The frame at the end fills
  // the trace, which the first click needs to find the indicator.
  void SetUp() override {
    h.app->hooks.multiconnect_settings = [](GuiApp& a) {
      (void)ImGui::Checkbox("Multiconnect", &a.settings.multiconnect);
      toolkit::trace_last_item("checkbox", "Multiconnect");
    };
    h.frame();
  }
  // Judged by the title in the trace, so it tells what was drawn, not what a flag says.
  bool open() { return traced(*h.app, "mc-title", tr("statusbar.mc_panel_title")) != nullptr; }
  HeadlessApp h;
};

TEST_F(AdapterPopupWindow, AClickOpensASecondClickAndEscapeClose) {
  ASSERT_TRUE(click_traced(h, "status", "links 1"));
  EXPECT_TRUE(open());
  EXPECT_EQ(traced(*h.app, "mc-note", tr("settings.applies_next_transfer")), nullptr) << "idle: no note";
  // Both items are looked up after this frame, so their rectangles come from the same drawing.
  // Screen y grows downwards: above means that the checkbox's bottom edge is not past the
  // indicator's top.
  h.frame();
  const auto* indicator = traced(*h.app, "status", "links 1");
  const auto* checkbox = traced(*h.app, "checkbox", "Multiconnect");
  ASSERT_NE(checkbox, nullptr);
  EXPECT_LE(checkbox->max.y, indicator->min.y) << "above the indicator";
  EXPECT_LE(checkbox->max.x, 1280) << "inside the window at the bar's right end";
  ASSERT_TRUE(click_traced(h, "checkbox", "Multiconnect"));
  EXPECT_TRUE(h.app->settings.multiconnect) << "the control works while idle";
  EXPECT_TRUE(open()) << "a click inside keeps it open";
  ASSERT_TRUE(click_traced(h, "status", "links 1"));
  h.frame();
  EXPECT_FALSE(open()) << "the second click closes it";

  // Opened again and asserted open, or the check after Escape would pass on a pop-up that was
  // closed already.
  ASSERT_TRUE(click_traced(h, "status", "links 1"));
  ASSERT_TRUE(open());
  h.frame([](FrameInput& in) {
    in.keys.push_back({toolkit::Key::Escape, toolkit::KeyAction::Press, 0});
    in.keys.push_back({toolkit::Key::Escape, toolkit::KeyAction::Release, 0});
  });
  h.frame();
  EXPECT_FALSE(open());
}

TEST_F(AdapterPopupWindow, WhileRunningTheControlsAreGreyedAndThePathsListed) {
  {
    // The inner block lets go of the lock before the next frame, which draws from this same
    // record.
    std::lock_guard lock(h.app->transfer_shared->mutex);
    auto& s = h.app->transfer_shared->value;
    s.phase = kPhaseRunning;
    s.path_rates = {{"eth0", 12'500'000}, {"wlan0", 4'000'000}};
  }
  h.frame();
  // The indicator's label follows the number of path rates: two here, so the text to click is no
  // longer "links 1".
  ASSERT_TRUE(click_traced(h, "status", "links 2"));
  ASSERT_TRUE(open());
  EXPECT_NE(traced(*h.app, "mc-note", tr("settings.applies_next_transfer")), nullptr);
  EXPECT_NE(traced(*h.app, "mc-path", "eth0  " + format_rate(12'500'000)), nullptr);
  EXPECT_NE(traced(*h.app, "mc-path", "wlan0  " + format_rate(4'000'000)), nullptr);
  // The greyed checkbox is still drawn and traced, so the click is delivered and the assert holds;
  // only the setting stays false.
  ASSERT_TRUE(click_traced(h, "checkbox", "Multiconnect"));
  EXPECT_FALSE(h.app->settings.multiconnect) << "greyed while the transfer runs";
  {
    // Only the phase changes and the path rates stay filled, so the phase by itself must free the
    // control.
    std::lock_guard lock(h.app->transfer_shared->mutex);
    h.app->transfer_shared->value.phase = kPhaseDone;
  }
  h.frame();
  EXPECT_TRUE(open()) << "the end of the transfer leaves it open";
  ASSERT_TRUE(click_traced(h, "checkbox", "Multiconnect"));
  EXPECT_TRUE(h.app->settings.multiconnect) << "editable from the next frame on";
}

}  // namespace
}  // namespace nilvo::gui
