// The frame's upkeep of shared state and the dropped files, in the headless context.
#include "gui/app/drops.hpp"
#include "gui/app/layout.hpp"
#include "gui/app/send_list.hpp"
#include "gui/app/upkeep.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include "tests/testkit/eventually.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessApp;

TEST(Upkeep, PairingCodeFieldLosesATagRoomToken) {
  struct Case {
    const char* text;
    Page tab;
    bool busy;
    const char* after;  // "*": a fresh 30-character code
  } cases[] = {
      {"t#", Page::Send, false, "*"},          {"t#room", Page::Receive, false, ""},
      {"t", Page::Send, false, "t"},           {"t#room", Page::Send, true, "t#room"},
      {"ABC", Page::Cloud, false, "ABC"},
  };
  for (const auto& c : cases) {
    HeadlessApp h;
    GuiApp& app = *h.app;
    app.selected_tab = c.tab;
    app.code_field = c.text;
    pairing_code_upkeep(app, c.busy);
    if (std::string_view(c.after) == "*") {
      EXPECT_EQ(app.code_field.size(), 30u) << c.text;
    } else {
      EXPECT_EQ(app.code_field, c.after) << c.text;
    }
  }
  HeadlessApp h;
  h.app->settings.gen_words = true;
  h.app->code_field = "t#x";
  pairing_code_upkeep(*h.app, false);
  EXPECT_EQ(std::count(h.app->code_field.begin(), h.app->code_field.end(), '-'), 11);  // twelve words
}

TEST(Upkeep, RateMeterSamplesSmoothsAndEnds) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  const auto t0 = runtime::SteadyTime{} + 1000s;
  update_rate_meter(app, 2, 0, 0, t0);  // no total yet: not sampled
  EXPECT_FALSE(app.rate_start.has_value());
  update_rate_meter(app, 2, 100, 1000, t0);
  EXPECT_EQ(app.speed_ewma, 0);  // the first sample gives no rate
  update_rate_meter(app, 2, 300, 1000, t0 + 500ms);
  EXPECT_EQ(app.speed_ewma, 0);  // half a second: not yet
  update_rate_meter(app, 2, 500, 1000, t0 + 1s);
  EXPECT_DOUBLE_EQ(app.speed_ewma, 400);  // the first rate unsmoothed
  update_rate_meter(app, 2, 900, 1000, t0 + 2s);
  EXPECT_DOUBLE_EQ(app.speed_ewma, 0.8 * 400 + 0.2 * 400);
  // Frames 20 s apart: the queue keeps its last two samples and the rate spans them.
  update_rate_meter(app, 2, 2900, 10000, t0 + 22s);
  EXPECT_EQ(app.rate_samples.size(), 2u);
  EXPECT_DOUBLE_EQ(app.speed_ewma, 0.8 * 400 + 0.2 * (2000.0 / 20));
  update_rate_meter(app, 3, 4100, 10000, t0 + 40s);
  EXPECT_DOUBLE_EQ(*app.transfer_secs, 40);
  EXPECT_DOUBLE_EQ(app.avg_rate, 4000.0 / 40);
  update_rate_meter(app, 4, 9999, 10000, t0 + 80s);  // fixed until the next transfer samples
  EXPECT_DOUBLE_EQ(*app.transfer_secs, 40);
  // A transfer that ends in the frame it began sampling: no time passed, average 0.
  HeadlessApp g;
  update_rate_meter(*g.app, 2, 10, 100, t0);
  update_rate_meter(*g.app, 3, 50, 100, t0);
  EXPECT_EQ(*g.app->transfer_secs, 0);
  EXPECT_EQ(g.app->avg_rate, 0);
}

TEST(Upkeep, AccountPictureDownloadFollowsTheAddress) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  std::vector<std::string> started;
  app.hooks.start_avatar_task = [&](GuiApp&, const std::string& a) { started.push_back(a); };
  auto set_picture = [&](std::optional<std::string> p) {
    std::lock_guard lock(app.account_state->mutex);
    app.account_state->value.picture = std::move(p);
  };
  avatar_check(app);
  EXPECT_TRUE(started.empty());  // none to none
  set_picture("https://id.example/a.png");
  avatar_check(app);
  avatar_check(app);
  EXPECT_EQ(started, std::vector<std::string>{"https://id.example/a.png"});
  app.avatar_cell->set(AvatarPicture{1, 1, {0, 0, 0, 255}});
  set_picture(std::nullopt);
  avatar_check(app);
  EXPECT_FALSE(app.avatar_cell->copy().has_value());  // the picture goes, nothing starts
  EXPECT_EQ(started.size(), 1u);
  set_picture("https://id.example/a.png");
  avatar_check(app);
  EXPECT_EQ(started.size(), 2u);  // the same address as before: a new download
}

TEST(Upkeep, SixtyTransferNoticesLeaveTheNewestFifty) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  {
    std::lock_guard lock(app.transfer_progress->notices_mutex);
    for (int i = 0; i < 60; ++i) app.transfer_progress->notices.push_back("notice " + std::to_string(i));
  }
  h.frame();
  ASSERT_EQ(app.notice_list.size(), 50u);
  EXPECT_EQ(app.notice_list.front(), "notice 10");
  EXPECT_EQ(app.notice_list.back(), "notice 59");
  EXPECT_TRUE(app.transfer_progress->notices.empty());
}

// While a session runs the engine's rate stands in the shell's meter: a receive's tick, a
// fan-out's receivers together; the notices a receive's tick took reach the list.
TEST(Upkeep, TheEnginesRateAndNoticesWhileRunning) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    app.transfer_shared->value.phase = kPhaseRunning;
    app.transfer_shared->value.receive_rate = 5e6;
    app.transfer_shared->value.session_notices = {"from the tick"};
  }
  h.frame();
  EXPECT_EQ(app.speed_ewma, 5e6);
  ASSERT_FALSE(app.notice_list.empty());
  EXPECT_EQ(app.notice_list.back(), "from the tick");
  EXPECT_TRUE(app.transfer_shared->value.session_notices.empty()) << "taken once";
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    app.transfer_shared->value.receive_rate.reset();
    app.transfer_shared->value.receivers = {{"a", "1111", false, 0.5, 1e6, "a#1"}, {"b", "2222", false, 0.1, 2e6, "b#2"}};
  }
  h.frame();
  EXPECT_EQ(app.speed_ewma, 3e6);
}

TEST(Upkeep, InterfacesRefreshEveryTwoSeconds) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  const auto created = app.interfaces_refreshed_at;
  h.clock.advance(1900ms);
  h.frame();
  EXPECT_EQ(app.interfaces_refreshed_at, created);
  h.clock.advance(100ms);
  h.frame();
  EXPECT_EQ(app.interfaces_refreshed_at, h.clock.now());
}

TEST(Drops, OnlyTheSendTabTakesDroppedPaths) {
  struct Case {
    Page tab;
    bool start_page;
    std::vector<DroppedItem> items;
    std::vector<std::string> added;
    const char* page;
  } cases[] = {
      {Page::Send, false, {{"/a"}, {std::nullopt}, {"/b/dir"}}, {"/a", "/b/dir"}, "send"},
      {Page::Receive, false, {{"/a"}}, {}, "receive"},
      {Page::Cloud, false, {{"/a"}}, {}, "cloud"},
      {Page::Connections, false, {{"/a"}}, {}, "connections"},
      {Page::Send, true, {{"/a"}}, {"/a"}, "send"},  // the start page gives way to Send
      {Page::Send, true, {{std::nullopt}}, {}, "start"},  // nothing with a path: nothing happens
  };
  for (const auto& c : cases) {
    HeadlessApp h;
    GuiApp& app = *h.app;
    app.selected_tab = c.tab;
    app.overlay_start = c.start_page;
    app.pending_send_paths.clear();
    h.frame([&](FrameInput& in) { in.dropped = c.items; });
    EXPECT_EQ(app.pending_send_paths, c.added) << shown_page(app);
    EXPECT_EQ(shown_page(app), c.page);
    // Switching to Send afterwards shows no trace of a drop made elsewhere.
    app.selected_tab = Page::Send;
    h.frame();
    EXPECT_EQ(app.pending_send_paths, c.added);
  }
}

TEST(Drops, TheHintOnlyOverTheSendTab) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  auto hint_drawn = [&] {
    for (const auto& item : app.toolkit.trace) {
      if (item.kind == "hint") return item.text == "Drop files or folders to add them";
    }
    return false;
  };
  app.selected_tab = Page::Send;
  h.frame([](FrameInput& in) { in.hovering_files = true; });
  EXPECT_TRUE(hint_drawn());
  h.frame();
  EXPECT_FALSE(hint_drawn());
  app.selected_tab = Page::Receive;
  h.frame([](FrameInput& in) { in.hovering_files = true; });
  EXPECT_FALSE(hint_drawn());
}

// The walk runs on the runtime's blocking pool: the frame returns at once; files and folders
// become entries of the send list, a missing path a notice.
TEST(Drops, TheWalkRunsBesideTheFrame) {
  testkit::ScratchDir dir{"nilvo-gui-drop"};
  std::ofstream(dir.path() / "a.txt") << "alpha";
  std::filesystem::create_directories(dir.path() / "photos");
  std::ofstream(dir.path() / "photos" / "b.jpg") << "beta";
  auto runtime = std::make_shared<runtime::Runtime>();
  runtime->start();
  {
    HeadlessApp h;
    GuiApp& app = *h.app;
    app.services.runtime = runtime;
    app.selected_tab = Page::Send;
    h.frame([&](FrameInput& in) {
      in.dropped = {{(dir.path() / "a.txt").string()}, {(dir.path() / "photos").string()},
                    {(dir.path() / "missing").string()}};
    });
    ASSERT_EQ(app.send_walks.size(), 1u);
    EXPECT_TRUE(testkit::eventually([&] { return app.send_walks[0].is_finished(); }, 20s));
    std::size_t ready = 0;
    {
      std::lock_guard lock(app.send_list->entries_mutex);
      for (const auto& e : app.send_list->entries) ready += std::holds_alternative<agent::ReadyEntry>(e);
    }
    EXPECT_EQ(ready, 2u);
    h.frame();
    ASSERT_EQ(app.notice_list.size(), 1u);
    EXPECT_NE(app.notice_list[0].find("missing"), std::string::npos);
  }
  runtime->stop();
  runtime->join();
}

}  // namespace
}  // namespace nilvo::gui
