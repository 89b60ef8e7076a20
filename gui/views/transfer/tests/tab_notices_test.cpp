// The notices panel stands on all four transfer tabs (and on no overlay page): each notice as a
// bulleted line, those of items a send left out under their own header and the others under
// "Notices" (never under the items' header), Dismiss empties the list.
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
    EXPECT_NE(traced(app, "label", tr("notices.general")), nullptr) << int(tab);
    EXPECT_EQ(traced(app, "label", tr("notices.header")), nullptr) << "no item left out: " << int(tab);
    EXPECT_NE(traced(app, "label", "\u2022 second notice"), nullptr) << int(tab);
  }
  // An entry the send list's walk skipped, beside an unrelated notice: each under its header,
  // the item below the others'.
  app.selected_tab = Page::Send;
  app.notice_list.clear();
  app.add_notice("Local diagnostics cleared.");
  app.add_item_notice("photos/link (symlink)");
  const auto groups = notice_groups(app);
  EXPECT_EQ(groups.others, std::vector<std::string>{"Local diagnostics cleared."});
  EXPECT_EQ(groups.items, std::vector<std::string>{"photos/link (symlink)"});
  h.frame();
  const auto* general = traced(app, "label", tr("notices.general"));
  const auto* items = traced(app, "label", tr("notices.header"));
  const auto* item = traced(app, "label", "\u2022 photos/link (symlink)");
  const auto* other = traced(app, "label", "\u2022 Local diagnostics cleared.");
  ASSERT_TRUE(general && items && item && other);
  EXPECT_LT(other->min.y, items->min.y);
  EXPECT_LT(items->min.y, item->min.y);
  // Items alone: their header is the first.
  app.notice_list = {"photos/link (symlink)"};
  h.frame();
  EXPECT_NE(traced(app, "label", tr("notices.header")), nullptr);
  EXPECT_EQ(traced(app, "label", tr("notices.general")), nullptr);
  app.overlay_settings = true;
  h.frame();
  EXPECT_EQ(traced(app, "label", tr("notices.header")), nullptr) << "not over the settings page";
  app.overlay_settings = false;
  app.selected_tab = Page::Cloud;
  h.frame();
  ASSERT_TRUE(testing::click_traced(h, "button", tr("common.dismiss")));
  EXPECT_TRUE(app.notice_list.empty());
  EXPECT_TRUE(app.item_notices.empty());
  EXPECT_EQ(traced(app, "label", tr("notices.header")), nullptr);
}

}  // namespace
}  // namespace nilvo::gui
