// The notices panel stands on all four transfer tabs (and on no overlay page): each notice as a
// bulleted line, Dismiss empties the list.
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
    app.notice_list = {"first notice", "second notice"};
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
  EXPECT_TRUE(app.notice_list.empty());
  EXPECT_EQ(traced(app, "label", tr("notices.header")), nullptr);
}

}  // namespace
}  // namespace nilvo::gui
