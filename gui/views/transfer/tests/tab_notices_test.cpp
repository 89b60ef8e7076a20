// The notices panel stands on all four transfer tabs (and on no overlay page): each notice as a
// bulleted line, those of items a send left out under their own header and the others under
// "Notices" (never under the items' header), Dismiss empties the list.
#include "gui/views/transfer/transfer_page.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/upkeep.hpp"
#include "gui/views/transfer/send_list_panel.hpp"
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

// A notice goes when what it tells is no longer so: one of a topic takes the place of the one
// that topic had and goes when it is withdrawn, leaving the others; the files a stopped receive
// left go once a receive into that folder has every file; Clear takes the notices of what the
// list left out; Dismiss every one.
TEST(TabNotices, NoticesGoWhenWhatTheyTellIsNoLongerSo) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  app.add_notice("unrelated");
  app.add_notice("resuming 3", std::string(kResumingTopic));
  app.add_notice("resuming 2", std::string(kResumingTopic));
  EXPECT_EQ(app.notice_list, (std::vector<std::string>{"unrelated", "resuming 2"})) << "one of a topic at a time";
  app.add_notice(std::string("left in /srv/in"), std::string(kFilesLeftTopic) + "/srv/in");
  app.add_notice(std::string("left in /srv/other"), std::string(kFilesLeftTopic) + "/srv/other");
  app.withdraw_notices(kResumingTopic);
  EXPECT_FALSE(app.notice_shown(kResumingTopic));
  EXPECT_EQ(app.notice_list, (std::vector<std::string>{"unrelated", "left in /srv/in", "left in /srv/other"}));

  // A receive into /srv/in ends with every file saved: its folder's notice goes, the other stays.
  app.session_role = 1;
  const auto ended = [&](bool by_user, agent::ReceiveRowState last) {
    std::lock_guard lock(app.transfer_shared->mutex);
    auto& s = app.transfer_shared->value;
    s.phase = kPhaseDone;
    s.ended_by_user = by_user;
    s.save_folder = "/srv/in";
    std::lock_guard rows(s.files->mutex);
    s.files->rows = {{"a.txt", "album/a.txt"}, {"b.txt", "album/b.txt"}};
    s.files->rows[0].state = agent::ReceiveRowState::Saved;
    s.files->rows[1].state = last;
  };
  ended(false, agent::ReceiveRowState::Listed);
  forget_files_left(app);
  ended(true, agent::ReceiveRowState::Saved);
  forget_files_left(app);
  EXPECT_EQ(app.notice_list.size(), 3u) << "a file not saved, or a receive the user stopped, leaves it told";
  ended(false, agent::ReceiveRowState::Saved);
  forget_files_left(app);
  EXPECT_EQ(app.notice_list, (std::vector<std::string>{"unrelated", "left in /srv/other"}));

  // Clear: what the list left out is no longer left out of anything.
  app.add_item_notice("nlfolder: 1 item(s) skipped (link)");
  SendListRequests clear;
  clear.clear = true;
  apply_send_list_requests(app, clear);
  EXPECT_EQ(app.notice_list, (std::vector<std::string>{"unrelated", "left in /srv/other"}));
  EXPECT_TRUE(app.item_notices.empty());
  app.clear_notices();
  EXPECT_TRUE(app.notice_list.empty());
  EXPECT_FALSE(app.notice_shown(std::string(kFilesLeftTopic) + "/srv/other"));
}

}  // namespace
}  // namespace nilvo::gui
