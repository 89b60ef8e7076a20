// The cloud page in the headless context over the recording fake: what a signed-in user sees
// once the status and the listing arrived, and that clicks reach the dispatcher (a folder opens
// and fetches its listing; the delete confirmation's Cancel answers it).
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/views/cloud/cloud_actions.hpp"
#include "gui/views/cloud/cloud_views.hpp"
#include "gui/views/cloud/tests/fake_cloud_tasks.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui::views {
namespace {

using Kind = CloudAction::Kind;

class CloudPage : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ui_language("en");
    register_cloud_tab(app, [this](GuiApp&) { return tasks; });
    app.overlay_start = false;
    app.selected_tab = Page::Cloud;
    app.account_state->value.account_id = "acct-1";
    settle();  // the account's profile loads (the tab is made anew)
    app.security_level = 1;  // no security-level dialog in front
    settle();
  }
  void settle() {
    for (int i = 0; i < 3; ++i) h.frame();
  }
  const toolkit::TraceItem* traced(std::string_view kind, std::string_view text) {
    return gui::testing::traced(app, kind, text);
  }
  bool click(std::string_view kind, std::string_view text) {
    h.frame([](FrameInput& in) { in.pointer.pos = ImVec2(1, 1); });
    const auto* item = traced(kind, text);
    if (item == nullptr) return false;
    const ImVec2 at = gui::testing::centre(*item);
    h.frame([&](FrameInput& in) { in.pointer.pos = at; });
    gui::testing::click(h, at);
    h.frame([&](FrameInput& in) { in.pointer.pos = at; });
    return true;
  }
  CloudTab& tab() { return *app.cloud_tab.page; }
  // A plan and a root listing of one file, a.txt, on the page.
  void show_one_file() {
    cloud::CloudStatus status{"pro", {1ull << 30, 0, 0}, {1024, 1}, {"2026-12", 0, 0}};
    tab().result_tx->post(StatusLoaded{status});
    tab().result_tx->post(ListingLoaded{"", tasks->lists[0].generation,
                                    std::vector{cloud::Entry{"a.txt", 2048, false, 1700000000}}});
    settle();
  }

  gui::testing::HeadlessApp h;
  GuiApp& app = *h.app;
  std::shared_ptr<views::testing::FakeCloudTasks> tasks = std::make_shared<views::testing::FakeCloudTasks>();
};

TEST_F(CloudPage, ASignedInUserSeesTheStatusAndTheFolderAndOpensASubfolder) {
  ASSERT_EQ(tasks->status_calls, 1);  // the first frame asked
  ASSERT_EQ(tasks->lists.size(), 1u);
  EXPECT_NE(traced("label", "connecting to your cloud\xE2\x80\xA6"), nullptr);

  cloud::CloudStatus status{"pro", {1ull << 30, 0, 0}, {1024, 1}, {"2026-12", 0, 0}};
  tab().result_tx->post(StatusLoaded{status});
  tab().result_tx->post(ListingLoaded{"", tasks->lists[0].generation,
                                  std::vector{cloud::Entry{"docs", 0, true, std::nullopt},
                                              cloud::Entry{"a.txt", 2048, false, 1700000000}}});
  settle();
  EXPECT_NE(traced("label", "2023-11-14 22:13"), nullptr);
  EXPECT_NE(traced("label", "\xE2\x96\xA1 a.txt"), nullptr);
  ASSERT_TRUE(click("button", tr("s3.new_folder")));
  EXPECT_TRUE(tab().new_folder_open);
  ASSERT_TRUE(click("button", "Cancel"));
  EXPECT_FALSE(tab().new_folder_open);
  ASSERT_TRUE(click("button", "\xE2\x96\xA4 docs"));
  EXPECT_EQ(tab().cloud_path, "docs");
  EXPECT_EQ(tasks->lists.back().path, "docs");
  EXPECT_GE(tasks->share_lists.size(), 1u);  // the first status fetched the share list

  dispatch_cloud_action(tab(), CloudAction::of(Kind::AskDelete, 1), h.clock.now(), app.settings.signal);
  settle();
  EXPECT_NE(traced("button", "Delete"), nullptr);
  ASSERT_TRUE(click("button", "Cancel"));
  EXPECT_FALSE(tab().delete_confirm);
  EXPECT_TRUE(tasks->ops.empty());
}

// The stored record is asked for in the frame that applies the finished speed test: the window
// may draw no other frame until an answer wakes it.
// The result says it is the server's steering record only when it was saved: a record that could
// not be written (a locked profile) comes back without a time.
TEST_F(CloudPage, AFinishedSpeedTestAsksForItsStoredRecordInTheSameFrame) {
  const char* stored = "Stored as this server's steering record \xE2\x80\x94 the next uploads pick their lane and fan-out from it.";
  show_one_file();
  for (const std::int64_t at : {std::int64_t{0}, std::int64_t{1700000000}}) {
    SCOPED_TRACE(at == 0 ? "not saved" : "saved");
    const int loads = tasks->record_loads;
    tab().speedtest_open = true;
    cloud::SpeedtestRecord record;
    record.at = at;
    tab().result_tx->post(SpeedtestFinished{CloudSpeedtestResult{record, 4}});
    h.frame();
    EXPECT_EQ(tasks->record_loads, loads + 1);
    EXPECT_TRUE(tab().speedtest_result);
    settle();
    EXPECT_EQ(traced("label", stored) != nullptr, at != 0);
  }
}

// The share dialog's password takes the keyboard by itself: the frame the dialog first draws
// asks for the next one at once (an idle window would draw it only on the first typed key, and
// a field that becomes active in a frame drops that frame's characters), and the field holds the
// keyboard from then on, also when the action's request was spent on a frame without the dialog.
TEST_F(CloudPage, TheShareDialogsPasswordTakesTheTypedTextFromTheStart) {
  show_one_file();
  for (const bool request_spent : {false, true}) {
    SCOPED_TRACE(request_spent ? "request spent before the dialog drew" : "request of the action");
    dispatch_cloud_action(tab(), CloudAction::of(Kind::OpenShare, 0), h.clock.now(), app.settings.signal);
    ASSERT_TRUE(tab().share_target);
    if (request_spent) tab().focus_request = CloudFocus::None;
    const FrameOutput first = h.frame();
    ASSERT_NE(traced("dialog", "Share \xE2\x80\x9C" "a.txt\xE2\x80\x9D"), nullptr);
    ASSERT_TRUE(first.repaint_after.has_value());
    EXPECT_EQ(*first.repaint_after, std::chrono::milliseconds(0));
    h.frame();
    h.frame([](FrameInput& in) { in.text = "pw-61"; });
    EXPECT_EQ(tab().share_password, "pw-61");
    // Taken: a click elsewhere in the dialog is not taken back by the field.
    EXPECT_EQ(tab().focus_request, CloudFocus::None);
    dispatch_cloud_action(tab(), CloudAction::of(Kind::CloseShareDialog), h.clock.now(), app.settings.signal);
    settle();
  }
}

// The rename row's field holds the keyboard from its first frames with the whole name selected
// (asked again with an immediate repaint until it is active): what is typed next replaces the
// name, in a window that draws only when asked.
TEST_F(CloudPage, TheRenameFieldTakesTheTypedTextFromTheStart) {
  show_one_file();
  dispatch_cloud_action(tab(), CloudAction::of(Kind::StartRename, 0), h.clock.now(), app.settings.signal);
  ASSERT_EQ(tab().rename_text, "a.txt");
  const FrameOutput first = h.frame();
  ASSERT_NE(traced("label", "Rename \xE2\x80\x9C" "a.txt\xE2\x80\x9D to:"), nullptr);
  ASSERT_TRUE(first.repaint_after.has_value());
  EXPECT_EQ(*first.repaint_after, std::chrono::milliseconds(0));
  h.frame();
  EXPECT_NE(traced("field-active", "cloud-rename"), nullptr);
  EXPECT_EQ(tab().focus_request, CloudFocus::None);
  h.frame([](FrameInput& in) { in.text = "b.txt"; });
  EXPECT_EQ(tab().rename_text, "b.txt");
}

// What the page says of the service: the links that work are counted (a revoked one is not), a
// service without QUIC greys the switch, the free plan shows its card and no upload but still its files, and a hub
// without cloud storage says so without a spinner.
TEST_F(CloudPage, ThePageSaysWhatTheServiceOffers) {
  show_one_file();
  auto share = [](std::string token, bool revoked) {
    cloud::ShareInfo s;
    s.token = std::move(token);
    s.url = "https://h/s/" + s.token;
    s.path = "a.txt";
    s.revoked = revoked;
    return s;
  };
  tab().result_tx->post(SharesLoaded{tasks->share_lists.back(), std::vector{share("t1", false), share("t2", true)}});
  tab().result_tx->post(QuicPlaneLoaded{tab().client->base_url, false});
  settle();
  EXPECT_NE(traced("label", "Shared links (1)"), nullptr);
  const auto* quic = traced("switch", "cloud-quic");
  ASSERT_NE(quic, nullptr);
  EXPECT_TRUE(quic->disabled);
  const auto* refresh = traced("button", "\xE2\x9F\xB3");  // Refresh stays at hand
  ASSERT_NE(refresh, nullptr);
  EXPECT_FALSE(refresh->disabled);

  tab().result_tx->post(StatusLoaded{cloud::CloudStatus{"free", {1, 1, 10}, {0, 0}, {"2026-12", 0, 0}}});
  settle();
  EXPECT_NE(traced("label", tr("cloud.plan_no_storage_title")), nullptr);
  EXPECT_EQ(traced("button", tr("s3.upload_file")), nullptr);
  EXPECT_EQ(traced("button", tr("s3.upload_folder")), nullptr);
  EXPECT_EQ(traced("button", tr("s3.new_folder")), nullptr);
  EXPECT_NE(traced("label", "\xE2\x96\xA1 a.txt"), nullptr);  // what the account keeps is still listed

  tab().result_tx->post(StatusLoaded{std::unexpected(cloud::CloudError::refused(503, "cloud storage is not configured on this server"))});
  settle();
  EXPECT_NE(traced("label", tr("cloud.no_cloud_title")), nullptr);
  EXPECT_EQ(traced("label", "cloud storage is not configured on this server"), nullptr) << "the title says it in words";
  EXPECT_EQ(traced("button", tr("common.retry")), nullptr) << "a retry cannot help; the tab asks again by itself";
  EXPECT_EQ(traced("label", "connecting to your cloud\xE2\x80\xA6"), nullptr);
}

// A card's text wraps inside the card's margin at its right edge as at its left: the no-storage
// card's words in an 800-point window, in Ukrainian (whose line ends at the edge).
TEST_F(CloudPage, ACardsTextWrapsInsideItsMargin) {
  set_ui_language("uk");
  tab().result_tx->post(StatusLoaded{std::unexpected(cloud::CloudError::refused(503, "cloud storage is not configured on this server"))});
  for (int i = 0; i < 4; ++i) h.frame([](FrameInput& in) { in.viewport.inner_size = ImVec2(800, 600); });
  const auto* card = traced("frame", "connecting");
  const auto* body = traced("label", tr("cloud.no_cloud_body"));
  ASSERT_TRUE(card && body);
  EXPECT_GT(body->max.y - body->min.y, 1.5f * ImGui::GetFontSize()) << "the words wrap in the narrow window";
  EXPECT_GE(body->min.x, card->min.x + 6 - 0.5f);
  EXPECT_LE(body->max.x, card->max.x - 6 + 0.5f) << "the words run into the card's right margin";
  set_ui_language("en");
}

// The error banner offers Retry only for a fetch that failed (fetching again can help), not for
// an operation the hub refused (a quota, a name): Dismiss alone there.
TEST_F(CloudPage, RetryOnlyWhereFetchingAgainCanHelp) {
  show_one_file();
  const std::string retry = tr("common.retry"), dismiss = tr("s3.dismiss");
  tab().result_tx->post(OpFinished{7, true, "storage quota exceeded"});
  settle();
  ASSERT_NE(traced("button", dismiss), nullptr);
  EXPECT_EQ(traced("button", retry), nullptr) << "fetching again does not lift a quota";
  tab().result_tx->post(JobFinished{3, true, "invalid name"});
  settle();
  EXPECT_EQ(traced("button", retry), nullptr);
  tab().result_tx->post(ListingLoaded{"", tab().listing_generation, std::unexpected(cloud::CloudError::refused(502, "bad gateway"))});
  settle();
  EXPECT_NE(traced("button", retry), nullptr) << "a failed listing is fetched again";
}

// A name longer than its column ends in "…" before the Size column instead of running into it.
TEST_F(CloudPage, ALongNameEndsInAnEllipsisBeforeTheSizeColumn) {
  std::string name;
  for (int i = 0; i < 83; ++i) name += "\xE6\x97\xA5";
  name += "ab.txt";
  cloud::CloudStatus status{"pro", {1ull << 30, 0, 0}, {1024, 1}, {"2026-12", 0, 0}};
  tab().result_tx->post(StatusLoaded{status});
  tab().result_tx->post(ListingLoaded{"", tasks->lists[0].generation, std::vector{cloud::Entry{name, 2048, false, 1700000000}}});
  settle();
  const toolkit::TraceItem* shown = nullptr;
  for (const auto& it : app.toolkit.trace) {
    if (it.kind == "label" && it.text.starts_with("\xE2\x96\xA1 \xE6\x97\xA5")) shown = &it;
  }
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->text.ends_with("\xE2\x80\xA6")) << shown->text;
  const auto* size = traced("label", format_size(2048));
  ASSERT_NE(size, nullptr);
  EXPECT_LE(shown->max.x, size->min.x) << "the name runs into the Size column";
}

// The shared-links table's header titles end in … before the next column as its cells do: in
// Ukrainian in an 800-point window "Завантаження" (Downloads) ran into "Термін дії" (Expiry).
TEST_F(CloudPage, TheSharedLinksHeaderStaysInsideItsColumns) {
  set_ui_language("uk");
  show_one_file();
  cloud::ShareInfo s;
  s.token = "t1";
  s.url = "https://h/s/t1";
  s.path = "a.txt";
  tab().result_tx->post(SharesLoaded{tasks->share_lists.back(), std::vector{s}});
  tab().show_shares = true;
  for (int i = 0; i < 4; ++i) h.frame([](FrameInput& in) { in.viewport.inner_size = ImVec2(800, 600); });
  const char* keys[] = {"cloud.column_shared_item", "cloud.column_access", "cloud.column_downloads", "cloud.column_expiry"};
  std::vector<const toolkit::TraceItem*> titles;
  for (const char* key : keys) {
    const std::string title = tr(key);
    const toolkit::TraceItem* found = nullptr;
    for (const auto& it : app.toolkit.trace) {  // the header's, drawn before the rows
      if (it.kind != "label" || found) continue;
      const std::string cut = it.text.ends_with("\xE2\x80\xA6") ? it.text.substr(0, it.text.size() - 3) : it.text;
      if (!cut.empty() && title.starts_with(cut)) found = &it;
    }
    ASSERT_NE(found, nullptr) << title;
    titles.push_back(found);
  }
  for (std::size_t i = 0; i + 1 < titles.size(); ++i) {
    EXPECT_LE(titles[i]->max.x, titles[i + 1]->min.x) << titles[i]->text << " runs into " << titles[i + 1]->text;
  }
  set_ui_language("en");
}

// A rename onto another file's name asks about that one file in its own words (not the upload's
// "files" question), answered with Replace.
TEST_F(CloudPage, ARenameOntoATakenNameAsksAboutThatFile) {
  show_one_file();
  tab().result_tx->post(ListingLoaded{"", tasks->lists.back().generation,
                                      std::vector{cloud::Entry{"a.txt", 2048, false, 1700000000},
                                                  cloud::Entry{"b.bin", 4096, false, 1700000000}}});
  settle();
  rename_entry(tab(), 0, "b.bin", app.settings.signal);
  settle();
  const std::string title = fill_placeholders(tr("cloud.rename_replace_title"), {{"{name}", "b.bin"}});
  EXPECT_NE(traced("dialog", title), nullptr);
  EXPECT_EQ(traced("dialog", tr("cloud.overwrite_title")), nullptr);
  EXPECT_NE(traced("label", fill_placeholders(tr("cloud.rename_replace_body"), {{"{name}", "b.bin"}, {"{old}", "a.txt"}})),
            nullptr);
  EXPECT_NE(traced("button", tr("cloud.rename_replace_confirm")), nullptr);
  EXPECT_EQ(traced("button", tr("cloud.overwrite_confirm")), nullptr);
}

// A link's download count and time left stand whole in their columns (the Ukrainian words are
// long), in a large and in a small window.
TEST_F(CloudPage, TheDownloadCountsStandWhole) {
  set_ui_language("uk");
  show_one_file();
  cloud::ShareInfo limited, open;
  limited.token = "t1";
  limited.url = "https://h/s/t1";
  limited.path = "a.txt";
  limited.downloads = 3;
  limited.max_downloads = 10;
  open = limited;
  open.token = "t2";
  open.max_downloads.reset();
  open.downloads = 12;
  limited.expires_at = std::time(nullptr) + 7 * 86400;
  tab().result_tx->post(SharesLoaded{tasks->share_lists.back(), std::vector{limited, open}});
  tab().show_shares = true;
  const std::string counts[] = {fill_placeholders(tr("cloud.share_downloads_max"), {{"{n}", "3"}, {"{max}", "10"}}),
                                fill_placeholders(tr("cloud.share_downloads"), {{"{n}", "12"}})};
  for (const ImVec2 size : {ImVec2(1280, 940), ImVec2(800, 600)}) {
    for (int i = 0; i < 4; ++i) h.frame([&](FrameInput& in) { in.viewport.inner_size = size; });
    for (const auto& count : counts) EXPECT_NE(traced("label", count), nullptr) << count << " at " << size.x;
    bool whole = false;  // the time left: "спливає через 7d" (or 6d in the second it took)
    for (const auto& item : app.toolkit.trace) {
      whole = whole || (item.kind == "label" && item.text.starts_with(tr("cloud.share_expires_in").substr(0, 6)) &&
                        !item.text.ends_with("\xE2\x80\xA6"));
    }
    EXPECT_TRUE(whole) << size.x;
  }
  set_ui_language("en");
}

// The QUIC switch's hover text: what it does; on a service without its QUIC endpoint, that uploads
// go over HTTPS, or over plain HTTP when the hub is an http:// one.
TEST_F(CloudPage, TheQuicSwitchSaysHowUploadsGoWithoutItsEndpoint) {
  CloudTab t;
  EXPECT_EQ(quic_switch_tip(t), tr("cloud.quic_tip"));
  (void)tab_cloud_client(t, "https://hub.example");
  t.quic_plane = false;
  EXPECT_EQ(quic_switch_tip(t), tr("cloud.quic_not_offered"));
  (void)tab_cloud_client(t, "http://127.0.0.1:9");
  t.quic_plane = false;
  ASSERT_TRUE(t.client && t.client->base_url.starts_with("http://")) << (t.client ? t.client->base_url : "");
  EXPECT_EQ(quic_switch_tip(t), tr("cloud.quic_not_offered_http"));
  t.quic_plane = true;
  EXPECT_EQ(quic_switch_tip(t), tr("cloud.quic_tip"));
}

TEST_F(CloudPage, WithoutAnAccountOnlyTheSignInPromptShows) {
  app.account_state->value.account_id.reset();
  app.cloud_tab.page.reset();
  const int asked = tasks->status_calls;
  settle();
  EXPECT_EQ(tasks->status_calls, asked);
  EXPECT_NE(traced("button", "Sign in"), nullptr);
}

// A download started from a row's menu has the window draw again while it runs: the frame that
// starts it asks for the next one (a window that draws only when asked would otherwise show no
// job, progress or Cancel until the download is over and its result wakes it).
TEST_F(CloudPage, ADownloadStartedFromTheRowMenuKeepsTheWindowDrawing) {
  show_one_file();
  ASSERT_FALSE(tasks->share_lists.empty());
  tab().result_tx->post(SharesLoaded{tasks->share_lists.back(), std::vector<cloud::ShareInfo>{}});
  settle();
  ASSERT_FALSE(cloud_tab_busy(tab())) << "an idle tab before the click";
  ASSERT_TRUE(gui::testing::click_traced(h, "button", "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"));
  h.frame([](FrameInput& in) { in.pointer.pos = ImVec2(1, 1); });
  const auto* entry = traced("menu", "\xE2\xAC\x87 Download");
  ASSERT_NE(entry, nullptr);
  const ImVec2 at = gui::testing::centre(*entry);
  h.frame([&](FrameInput& in) { in.pointer.pos = at; });
  std::optional<FrameOutput> starting;
  for (const bool pressed : {true, false}) {
    const FrameOutput out = h.frame([&](FrameInput& in) {
      in.pointer.pos = at;
      in.pointer.pressed[0] = pressed;
    });
    if (!starting && !tasks->downloads.empty()) starting = out;
  }
  ASSERT_EQ(tasks->downloads.size(), 1u);
  ASSERT_TRUE(starting && starting->repaint_after.has_value()) << "the frame that started the download asked for no other";
  EXPECT_LE(*starting->repaint_after, std::chrono::milliseconds(120));
  h.frame();
  EXPECT_NE(traced("label", "\xE2\xAC\x87 Downloading a.txt"), nullptr) << "no running download drawn";
}

// A row menu's entry that opens a dialog acts on the click's release, after the page's dialogs
// were drawn: the release frame asks for the next one, which draws the dialog (a window that
// draws only when asked would show a dimmed page with no dialog until the pointer moved).
TEST_F(CloudPage, ARowMenuEntryThatOpensADialogHasItDrawnWithoutFurtherInput) {
  show_one_file();
  ASSERT_FALSE(tasks->share_lists.empty());
  tab().result_tx->post(SharesLoaded{tasks->share_lists.back(), std::vector<cloud::ShareInfo>{}});
  settle();
  const struct {
    const char* entry;
    const char* dialog;
  } cases[] = {{"\xE2\x88\x9E Share", "Share \xE2\x80\x9C" "a.txt\xE2\x80\x9D"},
               {"Delete", "Delete \xE2\x80\x9C" "a.txt\xE2\x80\x9D?"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(gui::testing::click_traced(h, "button", "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"));
    h.frame([](FrameInput& in) { in.pointer.pos = ImVec2(1, 1); });
    const auto* entry = traced("menu", c.entry);
    ASSERT_NE(entry, nullptr);
    const ImVec2 at = gui::testing::centre(*entry);
    h.frame([&](FrameInput& in) { in.pointer.pos = at; });
    h.frame([&](FrameInput& in) {
      in.pointer.pos = at;
      in.pointer.pressed[0] = true;  // pressed and let go before the frame
    });
    const FrameOutput released = h.frame([&](FrameInput& in) { in.pointer.pos = at; });
    ASSERT_EQ(traced("dialog", c.dialog), nullptr) << "the dialog was drawn in the frame of the release";
    ASSERT_TRUE(released.repaint_after.has_value()) << "the release frame asked for no other";
    EXPECT_EQ(*released.repaint_after, std::chrono::milliseconds(0));
    h.frame([&](FrameInput& in) { in.pointer.pos = at; });
    EXPECT_NE(traced("dialog", c.dialog), nullptr) << "the frame after the release drew no dialog";
    h.frame([](FrameInput& in) { in.keys.push_back({toolkit::Key::Escape, toolkit::KeyAction::Press, 0}); });
    settle();
    ASSERT_EQ(traced("dialog", c.dialog), nullptr) << "Escape left the dialog open";
  }
}

}  // namespace
}  // namespace nilvo::gui::views
