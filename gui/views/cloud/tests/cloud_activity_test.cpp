// The activity page's cloud card in the headless context over the recording fake: it shows while
// the tab has jobs, with the tab's rows, and goes once they end; its Cancel stops the job's task
// as the tab's own does; a job that ends while the activity page is shown leaves the card there
// (the tab's results are applied without the cloud page being drawn); no card before the cloud
// page made its tab.
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/views/cloud/cloud_views.hpp"
#include "gui/views/cloud/tests/fake_cloud_tasks.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui::views {
namespace {

using namespace std::chrono_literals;

class CloudActivity : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ui_language("en");
    register_cloud_tab(app, [this](GuiApp&) { return tasks; });
    app.overlay_start = false;
    app.account_state->value.account_id = "acct-1";
    settle();  // the account's profile loads
    app.security_level = 1;  // no security-level dialog in front
  }
  void settle() {
    for (int i = 0; i < 3; ++i) h.frame();
  }
  const toolkit::TraceItem* traced(std::string_view kind, std::string_view text) {
    return gui::testing::traced(app, kind, text);
  }
  // A running job of the tab, `done` of `total` bytes moved since one second ago.
  std::shared_ptr<testing::FakeHandle> add_job(std::uint64_t id, std::string label, bool upload, std::uint64_t done,
                                               std::uint64_t total) {
    auto handle = std::make_shared<testing::FakeHandle>();
    CloudJob job;
    job.id = id;
    job.label = std::move(label);
    job.is_upload = upload;
    job.started = h.clock.now() - 1s;
    job.progress->set(JobProgress{done, total});
    job.task = handle;
    app.cloud_tab.page->jobs.push_back(std::move(job));
    return handle;
  }
  void show_cloud_page() {
    app.selected_tab = Page::Cloud;
    close_overlays(app);
    settle();
  }

  gui::testing::HeadlessApp h;
  GuiApp& app = *h.app;
  std::shared_ptr<views::testing::FakeCloudTasks> tasks = std::make_shared<views::testing::FakeCloudTasks>();
};

TEST_F(CloudActivity, TheCardShowsTheJobsAndItsCancelStopsOne) {
  open_overlay(app, Overlay::Activity);
  settle();
  EXPECT_EQ(app.cloud_tab.page, nullptr);  // the card never makes the tab
  EXPECT_NE(traced("label", "No transfer activity"), nullptr);

  show_cloud_page();
  ASSERT_NE(app.cloud_tab.page, nullptr);
  auto down = add_job(7, "a.bin", false, 512 * 1024, 1024 * 1024);
  auto up = add_job(8, "b.bin", true, 0, 0);
  open_overlay(app, Overlay::Activity);
  settle();
  EXPECT_EQ(traced("label", "No transfer activity"), nullptr);
  EXPECT_NE(traced("label", "nCloud"), nullptr);
  EXPECT_NE(traced("label", "\xE2\xAC\x87 a.bin"), nullptr);
  EXPECT_NE(traced("label", "\xE2\xAC\x86 b.bin"), nullptr);
  EXPECT_NE(traced("label", format_rate(512.0 * 1024)), nullptr);

  // The first Cancel is the download's (rows in start order).
  ASSERT_TRUE(gui::testing::click_traced(h, "button", "Cancel"));
  EXPECT_TRUE(down->cancelled);
  EXPECT_FALSE(up->cancelled);
  ASSERT_EQ(app.cloud_tab.page->jobs.size(), 1u);
  EXPECT_EQ(app.cloud_tab.page->jobs[0].id, 8u);
  EXPECT_EQ(app.cloud_tab.page->notice, "Transfer canceled");
  settle();
  EXPECT_EQ(traced("label", "\xE2\xAC\x87 a.bin"), nullptr);
  EXPECT_NE(traced("label", "\xE2\xAC\x86 b.bin"), nullptr);

  // The upload ends while the activity page is shown: the card goes, the page is empty.
  app.cloud_tab.page->result_tx->post(JobFinished{8, false, "Uploaded b.bin"});
  settle();
  EXPECT_TRUE(app.cloud_tab.page->jobs.empty());
  EXPECT_EQ(traced("label", "nCloud"), nullptr);
  EXPECT_NE(traced("label", "No transfer activity"), nullptr);
  EXPECT_FALSE(up->cancelled);
}

TEST_F(CloudActivity, AProfileChangeDropsTheTabAndWithItTheCard) {
  show_cloud_page();
  add_job(1, "a.bin", false, 1, 2);
  ASSERT_TRUE(cloud_activity_active(app));
  app.cloud_tab.page.reset();
  EXPECT_FALSE(cloud_activity_active(app));
  cancel_cloud_activity_job(app, 1);  // nothing to cancel: no tab made anew
  EXPECT_EQ(app.cloud_tab.page, nullptr);
}

}  // namespace
}  // namespace nilvo::gui::views
