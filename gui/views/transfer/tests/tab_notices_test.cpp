// The notices panel stands on all four transfer tabs (and on no overlay page): each notice as a
// bulleted line, Dismiss empties the list; only what a transfer left out stands under "Some items
// weren't transferred:".
#include "gui/views/transfer/transfer_page.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using testing::HeadlessApp;
using testing::traced;

TEST(TabNotices, OnEveryTransferTabWithDismiss) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  app.overlay_start = false;
  for (Page tab : {Page::Send, Page::Receive, Page::Cloud, Page::Connections}) {
    app.selected_tab = tab;
    app.skipped_notices = {"first notice", "second notice"};
    h.frame();
    EXPECT_NE(traced(app, "label", tr("notices.header")), nullptr) << int(tab);
    EXPECT_NE(traced(app, "label", "\u2022 second notice"), nullptr) << int(tab);
  }
  app.overlay_settings = true;
  h.frame();
  EXPECT_EQ(traced(app, "label", tr("notices.header")), nullptr) << "not over the settings page";
  app.overlay_settings = false;
  app.selected_tab = Page::Cloud;
  h.frame();
  ASSERT_TRUE(testing::click_traced(h, "button", tr("common.dismiss")));
  EXPECT_TRUE(app.skipped_notices.empty());
  EXPECT_EQ(traced(app, "label", tr("notices.header")), nullptr);
}

// Each kind of notice has its own card: the skipped items under their heading, any other notice
// (a chat failure, a tag outcome, an error) with no heading at all; Dismiss empties its card only.
TEST(TabNotices, OnlySkippedItemsStandUnderTheSkippedHeading) {
  struct Case {
    const char* name;
    std::vector<std::string> skipped, other;
    bool heading;
  };
  const Case cases[] = {
      {"other notices alone", {}, {"Message not sent: network", "You are @alice now"}, false},
      {"skipped items alone", {"photos/a (symlink)"}, {}, true},
      {"both", {"photos/a (symlink)"}, {"@bob declined your file offer."}, true},
  };
  for (const auto& c : cases) {
    HeadlessApp h;
    GuiApp& app = *h.app;
    app.overlay_start = false;
    app.selected_tab = Page::Send;
    app.skipped_notices = c.skipped;
    app.notice_list = c.other;
    h.frame();
    EXPECT_EQ(traced(app, "label", tr("notices.header")) != nullptr, c.heading) << c.name;
    for (const auto& n : c.skipped) EXPECT_NE(traced(app, "label", "\u2022 " + n), nullptr) << c.name;
    for (const auto& n : c.other) EXPECT_NE(traced(app, "label", "\u2022 " + n), nullptr) << c.name;
    std::size_t dismiss = 0;
    for (const auto& item : app.toolkit.trace) dismiss += item.kind == "button" && item.text == tr("common.dismiss");
    EXPECT_EQ(dismiss, (c.skipped.empty() ? 0u : 1u) + (c.other.empty() ? 0u : 1u)) << c.name;
  }
  // Dismiss on the skipped card leaves the other notices.
  HeadlessApp h;
  GuiApp& app = *h.app;
  app.overlay_start = false;
  app.selected_tab = Page::Send;
  app.skipped_notices = {"photos/a (symlink)"};
  h.frame();
  app.notice_list = {"@bob declined your file offer."};
  ASSERT_TRUE(testing::click_traced(h, "button", tr("common.dismiss")));
  EXPECT_TRUE(app.skipped_notices.empty());
  EXPECT_EQ(app.notice_list.size(), 1u);
}

}  // namespace
}  // namespace nilvo::gui
