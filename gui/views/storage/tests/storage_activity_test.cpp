// The activity page's storage card: the rows' model (arrow, label and integration, the bar's
// fraction and text, speed and remaining time at the edges, the per-address lines), and the card
// in the headless context: it shows while the tab has transfers, its Cancel stops that transfer
// and shows the tab's status, and a transfer that ends while the page is shown leaves the card.
#include "gui/views/storage/storage_activity.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui::views::storage {
namespace {

using namespace std::chrono_literals;
// Checks the storage card at two levels. The row tests pass hand-built tabs and a chosen time to
// storage_activity_rows, with no real transfer behind them. The card test registers the card with
// a headless app, changes the tab in the shared page, draws frames and then looks for labels in
// the app's trace. Both levels build their transfers with add_transfer.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Takes the id from the tab's own counter, so rows added here have distinct ids by which a cancel
// or a TransferDone can find them. The returned reference points into tab.transfers: use it only
// until that list next changes.
StorageTransfer& add_transfer(StorageTab& tab, std::string label, bool upload, std::string integration,
                              std::uint64_t done, std::uint64_t total, std::chrono::steady_clock::time_point started) {
  StorageTransfer x;
  x.id = tab.next_transfer_id++;
  x.label = std::move(label);
  x.upload = upload;
  x.integration_id = std::move(integration);
  x.progress->bytes = done;
  x.progress->total = total;
  x.started = started;
  tab.transfers.push_back(std::move(x));
  return tab.transfers.back();
}

TEST(StorageActivityRows, BarSpeedAndRemainingTimeAtTheEdges) {
  set_ui_language("en");
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::uint64_t done, total;
    std::chrono::seconds elapsed;
    // Stays within 0 and 1: 5 of 4 MiB gives 1, and a total of 0 gives 0 instead of a division by
    // zero.
    float fraction;
    // The bytes left divided by the average rate since the start: 1 of 3601 MiB done in 1 s leaves
    // 3600 s, shown as 1:00:00. The dash means no estimate: nothing done, more done than
    // announced, or 1 byte in 2 s, although the 3 bytes left would come to 6 s.
    std::string eta;
  } const cases[] = {
      {0, 0, 1s, 0.0f, "\xE2\x80\x94"},              // nothing known yet
      {kMiB, 4 * kMiB, 1s, 0.25f, "0:03"},           // 3 MiB left at 1 MiB/s
      {4 * kMiB, 4 * kMiB, 1s, 1.0f, "0:00"},        // complete, not yet removed
      {5 * kMiB, 4 * kMiB, 1s, 1.0f, "\xE2\x80\x94"},  // more than announced
      {1, 4, 2s, 0.25f, "\xE2\x80\x94"},  // half a byte a second
      {kMiB, 3601 * kMiB, 1s, 1.0f / 3601, "1:00:00"},
  };
  for (const auto& c : cases) {
    StorageTab tab;
    // Setting the start back from the same now that the rows get makes the elapsed time exact, so
    // the rate text can be compared in full.
    add_transfer(tab, "Uploading a.bin", true, "p1", c.done, c.total, now - c.elapsed);
    const auto rows = storage_activity_rows(tab, now);
    ASSERT_EQ(rows.size(), 1u);
    SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
    EXPECT_FLOAT_EQ(rows[0].fraction, c.fraction);
    // The text shows the counts as they are, even where the fraction is capped: 5 MiB of 4 MiB
    // stays readable as such.
    EXPECT_EQ(rows[0].bar, format_size(static_cast<std::int64_t>(c.done)) + " / " +
                               format_size(static_cast<std::int64_t>(c.total)));
    const double rate = static_cast<double>(c.done) / static_cast<double>(c.elapsed.count());
    EXPECT_EQ(rows[0].rate, format_rate(rate) + " \xC2\xB7 ETA " + c.eta);
    EXPECT_TRUE(rows[0].interfaces.empty());
  }
}

TEST(StorageActivityRows, DirectionIntegrationAndInterfaceLines) {
  set_ui_language("en");
  const auto now = std::chrono::steady_clock::now();
  StorageTab tab;
  s3::Profile bucket;
  bucket.id = "p1";
  bucket.name = "Photos bucket";
  tab.profiles.push_back(bucket);
  add_transfer(tab, "Uploading a.bin", true, "p1", 0, 10, now);
  auto& down = add_transfer(tab, "Downloading docs/", false, "gone", 0, 10, now);
  auto stats = std::make_shared<s3::InterfaceStats>();
  stats->addresses = {"10.0.0.1", "10.0.0.2"};
  // Counters belong to addresses by position: the first address has moved 4 MiB, the second
  // nothing.
  stats->counters = {std::make_shared<std::atomic<std::uint64_t>>(4 * kMiB),
                     std::make_shared<std::atomic<std::uint64_t>>(0)};
  // These lines have their own start time, taken from the runtime's clock and not from now above.
  stats->started = runtime::now() - 2s;
  down.nic_stats = stats;

  const auto rows = storage_activity_rows(tab, now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].heading, "\xE2\xAC\x86 Uploading a.bin \xC2\xB7 Photos bucket");
  // An integration removed meanwhile reads as "S3".
  EXPECT_EQ(rows[1].heading, "\xE2\xAC\x87 Downloading docs/ \xC2\xB7 S3");
  ASSERT_EQ(rows[1].interfaces.size(), 2u);
  const std::string chain = "    \xE2\x9B\x93 ";
  // With position 0, rfind matches only at the start of the line. The rate between this prefix and
  // the size at the end is left unchecked, as it may depend on the exact moment of the call.
  EXPECT_EQ(rows[1].interfaces[0].rfind(chain + "10.0.0.1: ", 0), 0u) << rows[1].interfaces[0];
  EXPECT_TRUE(rows[1].interfaces[0].ends_with("/s (" + format_size(4 * kMiB) + ")")) << rows[1].interfaces[0];
  // Zero bytes give a zero rate whatever time has passed, so this line can be compared whole.
  EXPECT_EQ(rows[1].interfaces[1], chain + "10.0.0.2: " + format_size(0) + "/s (" + format_size(0) + ")");
}

class StorageActivityCard : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ui_language("en");
    app.overlay_start = false;
    app.security_level = 1;
    // The tab is made bare, without init_storage_tab. The card reaches it through the shared page,
    // so a test can change or drop it after registration.
    page->tab = std::make_unique<StorageTab>();
    register_storage_activity(app, page);
    open_overlay(app, Overlay::Activity);
  }
  void settle() {
    for (int i = 0; i < 3; ++i) h.frame();
  }
  const toolkit::TraceItem* traced(std::string_view kind, std::string_view text) {
    return gui::testing::traced(app, kind, text);
  }

  gui::testing::HeadlessApp h;
  // Refers into h, so h has to be declared first.
  GuiApp& app = *h.app;
  std::shared_ptr<StoragePage> page = std::make_shared<StoragePage>();
};

TEST_F(StorageActivityCard, ShowsWhileTransfersRunCancelStopsOneAndAnEndedOneLeaves) {
  settle();
  EXPECT_EQ(traced("label", "Storages"), nullptr);
  EXPECT_NE(traced("label", "No transfer activity"), nullptr);

  StorageTab& tab = *page->tab;
  const auto now = runtime::now();
  add_transfer(tab, "Downloading a.bin", false, "p1", kMiB, 2 * kMiB, now - 1s);
  add_transfer(tab, "Uploading b.bin", true, "p1", 0, 0, now);
  // Keeps the progress object reachable once its row is gone, so that the cancel flag can still be
  // read.
  auto first = tab.transfers[0].progress;
  settle();
  EXPECT_EQ(traced("label", "No transfer activity"), nullptr);
  EXPECT_NE(traced("label", "Storages"), nullptr);
  EXPECT_NE(traced("label", "\xE2\xAC\x87 Downloading a.bin \xC2\xB7 S3"), nullptr);
  EXPECT_NE(traced("label", "\xE2\xAC\x86 Uploading b.bin \xC2\xB7 S3"), nullptr);

  // Both rows are running, so the checks below make sure that the click stopped the first and left
  // the other. No work stands behind these rows: the row goes by the click itself, without waiting
  // for a TransferDone.
  ASSERT_TRUE(gui::testing::click_traced(h, "button", "Cancel"));
  EXPECT_TRUE(first->cancel);
  ASSERT_EQ(tab.transfers.size(), 1u);
  EXPECT_EQ(tab.transfers[0].label, "Uploading b.bin");
  settle();
  EXPECT_NE(traced("label", "Transfer canceled"), nullptr);
  EXPECT_EQ(traced("label", "\xE2\xAC\x87 Downloading a.bin \xC2\xB7 S3"), nullptr);

  // The upload's end arrives while the activity page is shown.
  tab.result_tx->send(msg::TransferDone{std::string("Uploaded b.bin"), "p1", tab.transfers[0].id});
  settle();
  // The test applies no messages itself, so the row can only have gone because the frames did,
  // finding it by the id in the message.
  EXPECT_TRUE(tab.transfers.empty());
  EXPECT_EQ(tab.status, "Uploaded b.bin");
  // The new status alone does not keep the card: without transfers it goes.
  EXPECT_EQ(traced("label", "Storages"), nullptr);
  EXPECT_NE(traced("label", "No transfer activity"), nullptr);

  // A profile change dropped the tab: no card, nothing made.
  page->tab.reset();
  // The tab reference above is dangling from here on, so the checks go through page->tab.
  settle();
  EXPECT_EQ(page->tab, nullptr);
  EXPECT_NE(traced("label", "No transfer activity"), nullptr);
}

}  // namespace
}  // namespace nilvo::gui::views::storage
