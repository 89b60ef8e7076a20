// The peer speed test as the session panel starts it and the dialog follows it: the button asks
// the session and opens the dialog waiting on the result it had before; the dialog follows the
// session's own test record (running, then a new result) to the average; closing it while the
// test runs asks the session to stop.
#include "gui/app/peer_speedtest.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using testing::HeadlessApp;

struct PeerSpeedtestPanel : ::testing::Test {
  HeadlessApp h;
  GuiApp& app = *h.app;
  void SetUp() override {
    app.overlay_start = false;
    app.selected_tab = Page::Send;
    app.session_role = 0;
    app.transfer_shared->value.phase = kPhaseRunning;
    app.transfer_progress->peer_accepts_speedtest = true;
    app.transfer_progress->speedtest_bps = 777;  // an earlier test's result
    // The content (the speed-test family's) as a probe: what it is given, and its button.
    app.modal_contents.speedtest = [this](const SpeedtestModalInput& in, bool& close) {
      shown = in;
      close = press_button;
    };
    for (int i = 0; i < 3; ++i) h.frame();
  }
  std::optional<SpeedtestModalInput> shown;
  bool press_button = false;
};

TEST_F(PeerSpeedtestPanel, TheButtonOpensTheDialogAndItFollowsTheSession) {
  ASSERT_TRUE(testing::click_traced(h, "button", tr("client.speedtest")));
  EXPECT_TRUE(app.transfer_progress->host_speedtest_requested.load()) << "the session is asked for the test";
  EXPECT_EQ(app.speedtest_modal, 0);
  EXPECT_EQ(app.speedtest_baseline, 777u);
  EXPECT_FALSE(app.speedtest_seen_running);
  EXPECT_EQ(app.speedtest_opened_at, h.clock.now());
  h.frame();
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->running || shown->finished || shown->overdue);
  EXPECT_TRUE(shown->host_side);

  // The session runs the test, then ends it with a new result: the dialog shows the average.
  app.transfer_progress->speedtest_active = true;
  h.frame();
  EXPECT_TRUE(app.speedtest_seen_running);
  EXPECT_TRUE(shown->running);
  app.transfer_progress->speedtest_active = false;
  app.transfer_progress->speedtest_bps = 125000000;
  h.frame();
  h.frame();
  EXPECT_EQ(app.speedtest_modal, 1);
  EXPECT_EQ(app.speedtest_modal_value, 125000000.0);
  EXPECT_TRUE(shown->finished);
  EXPECT_EQ(shown->value, 125000000.0);
  press_button = true;
  h.frame();
  EXPECT_EQ(app.speedtest_modal, 2);
  EXPECT_FALSE(app.transfer_progress->speedtest_cancel_requested.load()) << "a finished test is not stopped";
}

TEST_F(PeerSpeedtestPanel, ReopeningStartsAfreshAndCancelStopsARunningTest) {
  // What an earlier dialog's lookup left is not shown again.
  for (auto& text : app.peer_speedtest->texts) text->set("stale");
  app.peer_speedtest->own_place->set("stale");
  open_peer_speedtest(app);
  for (auto& text : app.peer_speedtest->texts) EXPECT_EQ(text->copy(), std::nullopt);
  EXPECT_EQ(app.peer_speedtest->own_place->copy(), std::nullopt);
  app.transfer_progress->speedtest_active = true;
  h.frame();
  press_button = true;
  h.frame();
  EXPECT_EQ(app.speedtest_modal, 2);
  EXPECT_TRUE(app.transfer_progress->speedtest_cancel_requested.load());
}

}  // namespace
}  // namespace nilvo::gui
