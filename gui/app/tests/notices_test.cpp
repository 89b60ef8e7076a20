// Notification cards, the flash notice and the update and version notices, through frames in
// the headless context.
#include "gui/app/cards.hpp"
#include "gui/app/layout.hpp"
#include "gui/app/update_notices.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "signal/cells.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::centre;
using testing::click;
using testing::HeadlessApp;
using testing::traced;


// The two advances add up to exactly 8000 ms. At 7900 ms the card must still be drawn and at 8000
// ms it must be gone, so the limit itself already counts as expired.
TEST(Cards, ExpireAtEightWholeSecondsAndRepaintMeanwhile) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  notify(app, "Message from @ana", "hello", NotifyTarget{NotifyTarget::Kind::Chat, "ana"});
  h.clock.advance(7900ms);
  auto out = h.frame();
  EXPECT_NE(traced(app, "card", "Message from @ana"), nullptr);
  // A frame that asks for no repaint becomes one hour here and fails the bound, so a missing
  // request can't pass as a short one.
  EXPECT_LE(out.repaint_after.value_or(1h), 250ms);
  h.clock.advance(100ms);
  out = h.frame();
  EXPECT_TRUE(app.notification_cards.empty());
  EXPECT_EQ(traced(app, "card", "Message from @ana"), nullptr);
  EXPECT_FALSE(out.repaint_after.has_value());  // no card, no flash: nothing asks
}

TEST(Cards, AFifthCardPushesOutTheOldestAndTheStackSitsAtTheTopRight) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  // No frame runs between these calls and the size check, so notify itself has to trim the list to
  // four. Card 0 drops out and card 1 becomes the front, which keeps the list oldest first.
  for (int i = 0; i < 5; ++i) notify(app, "card " + std::to_string(i), "", NotifyTarget{});
  ASSERT_EQ(app.notification_cards.size(), 4u);
  EXPECT_EQ(app.notification_cards.front().title, "card 1");
  // Positions are read after a second frame, because a window that fits its content may not have
  // its final size in the first.
  h.frame();
  h.frame();
  const auto* first = traced(app, "card", "card 1");
  ASSERT_NE(first, nullptr);
  // The left edge is expected at 1280 - 322 = 958, and the right edge at 1264 at most, with half a
  // pixel for rounding.
  EXPECT_FLOAT_EQ(first->min.x, 1280 - 322);
  EXPECT_FLOAT_EQ(first->min.y, 46);
  EXPECT_LE(first->max.x, 1280 - 16 + 0.5f);
  const auto* second = traced(app, "card", "card 2");
  ASSERT_NE(second, nullptr);
  EXPECT_GE(second->min.y, first->max.y + 6 - 0.5f);
}

// A click on a card opens its page and takes the card away; "✕" only takes it away.
TEST(Cards, ClicksOpenTheirTargets) {
  struct Case {
    NotifyTarget target;
    bool close_button;
    const char* page;  // shown afterwards (from the Receive tab with the settings page open)
  } cases[] = {
      {{NotifyTarget::Kind::Offers, ""}, false, "receive"},
      {{NotifyTarget::Kind::Connections, ""}, false, "activity"},
      {{NotifyTarget::Kind::Chat, "ana"}, false, "contacts"},
      {{NotifyTarget::Kind::Chat, "ana"}, true, "settings"},
  };
  for (const auto& c : cases) {
    HeadlessApp h;
    GuiApp& app = *h.app;
    app.overlay_start = false;
    app.selected_tab = Page::Receive;
    // With the settings page open over the tab, the close button case must still show "settings"
    // afterwards, while a click on a card must also leave that page.
    app.overlay_settings = true;
    app.code_field = "typed";
    std::vector<std::string> opened, loaded;
    // The fake reports the history as Missing, so opening a chat must go on to load it. That is
    // why both lists have to match below.
    app.hooks.open_chat = [&](GuiApp&, const std::string& tag) {
      opened.push_back(tag);
      return ChatHistoryState::Missing;
    };
    app.hooks.load_chat_history = [&](GuiApp&, const std::string& tag) { loaded.push_back(tag); };
    notify(app, "A card", "its body", c.target);
    // The second card proves that a click removes one card, not the whole stack. In the close
    // button case the lookup by label has to find the button of the first card, since "Another"
    // must be the one left.
    notify(app, "Another", "", NotifyTarget{});
    h.frame();
    h.frame();
    const auto* item = c.close_button ? traced(app, "button", "\xE2\x9C\x95") : traced(app, "card", "A card");
    ASSERT_NE(item, nullptr);
    click(h, centre(*item));
    EXPECT_EQ(shown_page(app), c.page);
    ASSERT_EQ(app.notification_cards.size(), 1u);
    EXPECT_EQ(app.notification_cards[0].title, "Another");
    EXPECT_EQ(app.code_field, "typed");  // Receive was already selected
    // Only a click on the body of a chat card may reach the hooks; closing the same card must
    // leave both lists empty.
    const bool chat = c.target.kind == NotifyTarget::Kind::Chat && !c.close_button;
    EXPECT_EQ(opened, chat ? std::vector<std::string>{"ana"} : std::vector<std::string>{});
    EXPECT_EQ(loaded, opened);
  }
}

TEST(Flash, OpacityFadeAndClearing) {
  EXPECT_EQ(flash_opacity(0), 1.0f);
  EXPECT_EQ(flash_opacity(1.4), 1.0f);
  // The fade is linear from 1.4 to 1.8 seconds: at 1.6 it gives (1.8 - 1.6) / 0.4 = 0.5. At 1.8
  // there is still a value near zero, and past it none, which means the flash is over.
  EXPECT_NEAR(*flash_opacity(1.6), 0.5f, 1e-5);
  EXPECT_NEAR(*flash_opacity(1.8), 0.0f, 1e-5);
  EXPECT_FALSE(flash_opacity(1.81).has_value());
  HeadlessApp h;
  GuiApp& app = *h.app;
  flash(app, "Copied", h.clock.now());
  // Its window appears and fits its text over the next frames, each asked for at once (a few at
  // most); then the fade's pace.
  auto out = h.frame();
  EXPECT_EQ(out.repaint_after, 0ms);
  int settling = 0;
  // The bound of 8 ends the loop even if the window never settles; the check for at most 4 then
  // fails instead of the test hanging.
  while (out.repaint_after == 0ms && settling < 8) {
    out = h.frame();
    ++settling;
  }
  EXPECT_LE(settling, 4);
  EXPECT_EQ(out.repaint_after, 50ms);
  const auto* label = traced(app, "label", "Copied");
  ASSERT_NE(label, nullptr);
  EXPECT_NEAR((label->min.x + label->max.x) / 2, 640, 2);
  EXPECT_NEAR((label->min.y + label->max.y) / 2, 940 - 64, 16);
  // 1900 ms lies past the 1.8 second end of the fade, so the next frame must drop the message and
  // stop asking for repaints.
  h.clock.advance(1900ms);
  out = h.frame();
  EXPECT_FALSE(app.flash_message.has_value());
  EXPECT_FALSE(out.repaint_after.has_value());
}

TEST(UpdateNotices, GraceSentenceFromHardAfter) {
  const std::int64_t today = 20000;  // 2024-10-04
  struct Case {
    const char* hard_after;
    // Days from today to the date, negative once it has passed; nullopt means the text can't be
    // read as a date, which differs from 0, the last day.
    std::optional<std::int64_t> left;
  } cases[] = {
      {"2024-10-05", 1},
      {"2024-10-04", 0},
      {"2024-10-01T00:00:00Z", -3},  // a time of day behind the date
      {"  2024-10-06  ", 2},
      {"2024-1-5", std::nullopt},  // without leading zeros: eight characters
      {"2024-13-01", std::nullopt},
      {"2024-10-32", std::nullopt},
      {"2024/10/05", std::nullopt},
      {"", std::nullopt},
      {"2024-02-31", -216},  // day 31 of February runs on into March: 2024-03-02
  };
  for (const auto& c : cases) EXPECT_EQ(grace_days_left(c.hard_after, today), c.left) << c.hard_after;
}

TEST(UpdateNotices, AdvisedAndRequiredTexts) {
  const std::int64_t today = 20000;
  // One object is changed step by step, so each check also depends on the fields set before it.
  signal::Limits limits;
  limits.plan = "free";
  EXPECT_FALSE(advised_notice(limits, today).has_value());  // no minApp
  limits.min_app = "0.27.2";
  EXPECT_FALSE(advised_notice(limits, today).has_value());  // not newer than this program
  limits.min_app = "0.28";
  EXPECT_EQ(advised_notice(limits, today),
            "Nilvo 0.28 or newer will soon be required. Open Settings \xE2\x86\x92 General and scroll to Update.");
  limits.hard_after = "2024-10-04";
  EXPECT_EQ(advised_notice(limits, today),
            "Nilvo 0.28 or newer will soon be required. Open Settings \xE2\x86\x92 General and scroll to Update. "
            "Service ends today.");
  // The server's own notice replaces the standard sentence, but the grace sentence is still added:
  // 20001 - 20000 gives 1 day.
  limits.notice = "Please update.";
  limits.hard_after = "2024-10-05";
  EXPECT_EQ(advised_notice(limits, today), "Please update. About 1 day(s) of service left.");
  // Without a current day nothing can be counted, so the grace sentence is left out although
  // hard_after is set.
  EXPECT_EQ(advised_notice(limits, std::nullopt), "Please update.");  // a clock before 1970
  // With the third field empty the text falls back to "the latest version"; when it is filled,
  // that version is named instead.
  signal::SignalError refusal{"too old", "upgradeRequired", "", ""};
  EXPECT_EQ(required_notice(refusal),
            "The server refused this Nilvo version \xE2\x80\x94 update to the latest version or newer. Open Settings "
            "\xE2\x86\x92 General and scroll to Update.");
}

// The session cells outlive a single test, unlike the members here, which are built anew for each
// one. They are reset before and after, so a stored limit or refusal can't leak into another test.
class UpdateNoticeFrames : public ::testing::Test {
 protected:
  void SetUp() override { signal::reset_session_cells(); }
  void TearDown() override { signal::reset_session_cells(); }
  // Changes the phase alone under the mutex that guards the status; a version set earlier stays in
  // place.
  void set_phase(UpdateStatus::Phase phase) {
    std::lock_guard lock(h.app->update_status->mutex);
    h.app->update_status->value.phase = phase;
  }
  std::size_t count_notices(std::string_view prefix) const {
    std::size_t n = 0;
    // A match adds 1 and a mismatch 0. Only the start is compared, so the rest of a notice's text
    // isn't checked here.
    for (const auto& t : h.app->notice_list) n += t.starts_with(prefix);
    return n;
  }
  HeadlessApp h;
  int checks = 0;
};

TEST_F(UpdateNoticeFrames, EachNoticeOncePerRun) {
  h.app->hooks.start_update_check = [this](GuiApp&) { ++checks; };
  {
    // The inner braces release the lock before the frames run, so a frame that takes the same
    // mutex isn't blocked by this thread.
    std::lock_guard lock(h.app->update_status->mutex);
    h.app->update_status->value = UpdateStatus{UpdateStatus::Phase::Available, "0.30.0", ""};
  }
  h.frame();
  h.frame();
  EXPECT_EQ(count_notices("Nilvo 0.30.0 is available."), 1u);
  // A soon required version: one notice, one check (the state shows an available release: none).
  signal::Limits limits;
  limits.plan = "free";
  limits.min_app = "0.29";
  signal::store_last_limits(limits);
  // The phase leaves Available before the next frame, so the advised notice starts a check. The
  // second frame must not start another, and the count stays at 1.
  set_phase(UpdateStatus::Phase::Failed);
  h.frame();
  h.frame();
  EXPECT_EQ(count_notices("Nilvo 0.29 or newer"), 1u);
  EXPECT_EQ(checks, 1);
  // A refusal after it still shows (the advised notice does not suppress it); downloading: no check.
  set_phase(UpdateStatus::Phase::Downloading);
  signal::store_last_upgrade_required(signal::SignalError{"old", "upgradeRequired", "0.29.1", ""});
  h.frame();
  h.frame();
  EXPECT_EQ(count_notices("The server refused this Nilvo version \xE2\x80\x94 update to 0.29.1"), 1u);
  EXPECT_EQ(checks, 1);
}

TEST_F(UpdateNoticeFrames, ARefusalSuppressesTheAdvisedNotice) {
  h.app->hooks.start_update_check = [this](GuiApp&) { ++checks; };
  signal::store_last_upgrade_required(signal::SignalError{"old", "upgradeRequired", "", ""});
  h.frame();
  EXPECT_EQ(checks, 1);
  signal::Limits limits;
  limits.plan = "free";
  limits.min_app = "0.29";
  signal::store_last_limits(limits);
  h.frame();
  EXPECT_EQ(count_notices("Nilvo 0.29"), 0u);
  // The single entry is the notice of the refusal, so the later limits added nothing under any
  // wording.
  EXPECT_EQ(h.app->notice_list.size(), 1u);
}

TEST_F(UpdateNoticeFrames, AMinAppNotNewerIsTestedAgainEachFrame) {
  signal::Limits limits;
  limits.plan = "free";
  limits.min_app = "0.27.2";
  signal::store_last_limits(limits);
  h.frame();
  EXPECT_TRUE(h.app->notice_list.empty());
  // The flag must stay false while no notice is due. If the first frame set it, the raised minimum
  // of 0.27.3 below would never be announced.
  EXPECT_FALSE(h.app->advised_notice_shown);
  limits.min_app = "0.27.3";
  signal::store_last_limits(limits);
  h.frame();
  EXPECT_TRUE(h.app->advised_notice_shown);
}

}  // namespace
}  // namespace nilvo::gui
