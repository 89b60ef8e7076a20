// The action bar's model: when a start can be pressed, what shows while a session runs (the
// stop label by the session's role, the greyed route switch, the speed test's conditions), the
// conflict with the other tab, and "Paste code and receive".
#include "gui/views/transfer/action_bar.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace nilvo::gui {
namespace {

namespace fs = std::filesystem;

struct ActionBar : ::testing::Test {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  fs::path file = fs::temp_directory_path() / ("nilvo_gui_bar_" + std::to_string(::getpid()) + ".txt");
  void TearDown() override { fs::remove(file); }
  void add_file() {
    std::ofstream(file) << "x";
    ASSERT_TRUE(agent::build_catalog(*app.send_list, file.string()).has_value());
  }
};

TEST_F(ActionBar, WhenAStartCanBePressed) {
  app.selected_tab = Page::Send;
  app.code_field = std::string(25, 'A');
  EXPECT_FALSE(action_bar_model(app, false).can_start) << "25 bytes";
  app.code_field = std::string(26, 'A');
  EXPECT_FALSE(action_bar_model(app, false).can_start) << "an empty send list";
  add_file();
  auto m = action_bar_model(app, false);
  EXPECT_TRUE(m.can_start);
  EXPECT_TRUE(m.show_start && m.show_send_copy && !m.show_paste && !m.show_stop);
  EXPECT_EQ(m.start_label, tr("lan.send"));

  app.selected_tab = Page::Receive;
  app.settings.out_dir.clear();
  EXPECT_FALSE(action_bar_model(app, false).can_start) << "no destination folder";
  app.settings.out_dir = "/tmp";
  m = action_bar_model(app, false);
  EXPECT_TRUE(m.can_start);
  EXPECT_TRUE(m.show_paste && !m.show_send_copy);
  EXPECT_EQ(m.route_hint, tr("web.route_hint") + "\n\n" + tr("lan.hint"));
}

// An accepted incoming offer waiting for Receive: the button takes it with an empty field or its
// room in the field, not with another short code, and never without a destination.
TEST_F(ActionBar, AnAcceptedOfferWaitsForReceive) {
  app.selected_tab = Page::Receive;
  app.settings.out_dir = "/tmp";
  app.pending_room = PendingRoom{"t#room", "bob", "o1", true};
  struct Case {
    std::string code;
    bool can;
  } cases[] = {{"", true}, {"t#room", true}, {"ABC", false}, {std::string(26, 'A'), true}};
  for (const auto& c : cases) {
    app.code_field = c.code;
    EXPECT_EQ(action_bar_model(app, false).can_start, c.can) << c.code;
  }
  app.code_field.clear();
  app.settings.out_dir.clear();
  EXPECT_FALSE(action_bar_model(app, false).can_start) << "no destination folder";
  app.settings.out_dir = "/tmp";
  app.pending_room->incoming = false;  // the own offer's room is the send tab's
  EXPECT_FALSE(action_bar_model(app, false).can_start);
}

TEST_F(ActionBar, WhileASessionRuns) {
  app.selected_tab = Page::Receive;
  app.session_role = 1;
  app.transfer_shared->value.phase = kPhaseRunning;
  auto m = action_bar_model(app, true);
  EXPECT_FALSE(m.show_start || m.show_paste);
  EXPECT_TRUE(m.show_stop);
  EXPECT_EQ(m.stop_label, tr("client.disconnect"));
  EXPECT_FALSE(m.route_enabled);
  EXPECT_EQ(m.route_hint.rfind(tr("settings.applies_next_transfer"), 0), 0u);
  EXPECT_TRUE(m.speedtest_enabled);
  app.transfer_shared->value.files->rows.push_back({"a", "", 1, 0, 0, false, agent::ReceiveRowState::Downloading});
  EXPECT_FALSE(action_bar_model(app, true).speedtest_enabled) << "not while a file is downloading";

  // The other tab shows only its title; the send tab's own session shows "Stop hosting", and a
  // peer that cannot take a host-started test greys the button with its reason.
  app.selected_tab = Page::Send;
  EXPECT_TRUE(action_bar_model(app, true).conflict);
  app.session_role = 0;
  m = action_bar_model(app, true);
  EXPECT_FALSE(m.conflict);
  EXPECT_EQ(m.stop_label, tr("host.stop"));
  EXPECT_FALSE(m.speedtest_enabled);
  EXPECT_EQ(m.speedtest_tip, tr("speedtest.peer_old"));
  app.transfer_progress->peer_accepts_speedtest = true;
  EXPECT_TRUE(action_bar_model(app, true).speedtest_enabled);
}

// The clipboard's text, trimmed, replaces the code and starts the receive when it is long
// enough. A clipboard without text (empty, blank, unreadable) starts nothing and says it holds no
// code, whatever the field holds: the code an earlier receive left there is not joined again.
TEST_F(ActionBar, PasteAndReceive) {
  app.selected_tab = Page::Receive;
  app.settings.out_dir = "/tmp";
  const std::string left(26, 'B');
  struct Case {
    const char* what;
    std::string field;
    std::optional<std::string> clipboard;
    std::string field_after;
  };
  for (const auto& c : {Case{"blank, the field short", "typed", std::string("  \t"), ""},
                        Case{"empty, the field empty", "", std::string(), ""},
                        Case{"empty, a code in the field", left, std::string(), ""},
                        Case{"unreadable, the field empty", "", std::nullopt, ""},
                        Case{"unreadable, a code in the field", left, std::nullopt, left}}) {
    app.code_field = c.field;
    app.flash_message.reset();
    paste_and_receive(app, c.clipboard);
    EXPECT_EQ(app.code_field, c.field_after) << c.what;
    EXPECT_EQ(app.transfer_shared->value.phase, kPhaseIdle) << c.what << ": a receive started";
    ASSERT_TRUE(app.flash_message.has_value()) << c.what << ": nothing said";
    EXPECT_EQ(app.flash_message->first, tr("client.paste_no_code")) << c.what;
  }
  app.flash_message.reset();
  paste_and_receive(app, " " + std::string(26, 'C') + "\n");
  EXPECT_EQ(app.code_field, std::string(26, 'C'));
  EXPECT_EQ(app.transfer_shared->value.phase, kPhaseConnecting) << "started";
  EXPECT_EQ(app.session_role, 1);
  EXPECT_FALSE(app.flash_message.has_value());
}

}  // namespace
}  // namespace nilvo::gui

namespace nilvo::gui {
namespace {

// The central panel draws the bar on the send and receive tabs, where the window tests find its
// buttons in the trace (the frame tests check that an idle window asks for no repaint with it).
TEST(ActionBarPage, DrawnOnTheTransferTabs) {
  testing::HeadlessApp h;
  h.app->overlay_start = false;
  h.app->security_level = 1;
  for (int i = 0; i < 3; ++i) h.frame();
  auto has_button = [&](const std::string& text) {
    for (const auto& item : h.app->toolkit.trace) {
      if (item.kind == "button" && item.text == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_button(tr("lan.send")));
  EXPECT_TRUE(has_button(tr("host.send_copy")));
  h.app->selected_tab = Page::Receive;
  h.frame();
  h.frame();
  EXPECT_TRUE(has_button(tr("lan.receive")));
  EXPECT_TRUE(has_button(tr("client.paste_receive")));
  EXPECT_FALSE(has_button(tr("lan.send")));
}

// The buttons' sizes as drawn: the start button at least 200 x 40, the shortcuts 40 high, the
// stop button at least 140 x 40.
TEST(ActionBarPage, ButtonSizes) {
  testing::HeadlessApp h;
  h.app->overlay_start = false;
  h.app->security_level = 1;
  for (int i = 0; i < 3; ++i) h.frame();
  const auto size_of = [&](const std::string& kind, const std::string& text) {
    const auto* item = testing::traced(*h.app, kind, text);
    return item ? ImVec2(item->max.x - item->min.x, item->max.y - item->min.y) : ImVec2(0, 0);
  };
  EXPECT_GE(size_of("button", tr("lan.send")).x, 200);
  EXPECT_GE(size_of("button", tr("lan.send")).y, 40);
  EXPECT_GE(size_of("button", tr("host.send_copy")).y, 40);
  h.app->selected_tab = Page::Receive;
  h.frame();
  h.frame();
  EXPECT_GE(size_of("button", tr("client.paste_receive")).y, 40);
  {
    std::lock_guard lock(h.app->transfer_shared->mutex);
    h.app->transfer_shared->value.phase = kPhaseRunning;
  }
  h.app->session_role = 1;
  h.frame();
  h.frame();
  EXPECT_GE(size_of("button", tr("client.disconnect")).x, 140);
  EXPECT_GE(size_of("button", tr("client.disconnect")).y, 40);
}

}  // namespace
}  // namespace nilvo::gui
