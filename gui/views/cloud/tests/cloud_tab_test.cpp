// The cloud tab's model against a recording fake of its tasks: which work each action and result
// starts, the tags that drop late answers, the per-operation busy marks, the questions of
// uploads and downloads, the share requests' values and the automatic fetches on the injected
// clock.
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/views/cloud/cloud_actions.hpp"
#include "gui/views/cloud/cloud_tab.hpp"
#include "gui/views/cloud/cloud_views.hpp"
#include "gui/views/cloud/tests/fake_cloud_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace nilvo::gui::views {
namespace {

using namespace std::chrono_literals;
using Kind = CloudAction::Kind;
using testing::FakeCloudTasks;
using testing::ListCall;

const std::string kSignal = "ws://127.0.0.1:9/ws";

cloud::Entry file(std::string name, std::uint64_t size = 10) { return cloud::Entry{std::move(name), size, false, 100}; }
cloud::Entry folder(std::string name) { return cloud::Entry{std::move(name), 0, true, std::nullopt}; }

struct CloudTabTest : ::testing::Test {
  std::shared_ptr<FakeCloudTasks> tasks = std::make_shared<FakeCloudTasks>();
  std::unique_ptr<CloudTab> tab = new_cloud_tab("/downloads", tasks);
  runtime::SteadyTime now = runtime::SteadyTime{} + 1000s;

  void act(Kind kind, std::uint64_t number = 0, std::string text = {}) {
    dispatch_cloud_action(*tab, CloudAction::of(kind, number, std::move(text)), now, kSignal);
  }
  void post(CloudTabMsg msg) { tab->result_tx->post(std::move(msg)); }
  void drain() { drain_cloud_results(*tab, now, kSignal); }
  // The answer to the latest listing fetch.
  void answer_listing(std::vector<cloud::Entry> entries) {
    const auto& call = tasks->lists.back();
    post(ListingLoaded{call.path, call.generation, std::move(entries)});
    drain();
  }
  void show_folder(const std::string& path, std::vector<cloud::Entry> entries) {
    act(Kind::OpenPath, 0, path);
    answer_listing(std::move(entries));
  }
};

TEST_F(CloudTabTest, AListingAnsweredForAFolderLeftOrAnOlderFetchIsNotShown) {
  show_folder("a", {file("in-a.txt")});
  // Into b, and back up to the root before b answers: b's answer is late, the root's counts.
  act(Kind::OpenFolder, 0, "b");
  const ListCall b = tasks->lists.back();
  act(Kind::OpenPath, 0, "");
  const ListCall root = tasks->lists.back();
  post(ListingLoaded{b.path, b.generation, std::vector{file("in-b.txt")}});
  drain();
  EXPECT_TRUE(tab->listing_loading);
  ASSERT_EQ(tab->entries.size(), 1u);
  EXPECT_EQ(tab->entries[0].path, "a/in-a.txt");  // still the last folder applied, b never shown

  // Two fetches of the same folder: only the newer one counts, whichever comes first.
  act(Kind::Refresh);
  post(ListingLoaded{root.path, root.generation, std::vector{file("old.txt")}});
  post(ListingLoaded{"", tasks->lists.back().generation, std::vector{file("new.txt"), folder("docs")}});
  drain();
  EXPECT_FALSE(tab->listing_loading);
  ASSERT_EQ(tab->entries.size(), 2u);
  EXPECT_EQ(tab->entries[0].path, "new.txt");
  EXPECT_EQ(tab->entries[1].path, "docs");
}

TEST_F(CloudTabTest, RowOperationsActOnTheRowDrawnWhereverTheBrowserIsNow) {
  show_folder("docs", {file("r.txt"), folder("sub")});
  act(Kind::OpenFolder, 0, "other");  // the listing of "other" has not come yet

  act(Kind::AskDelete, 1);
  act(Kind::ConfirmDelete);
  act(Kind::StartRename, 0);
  tab->rename_text = "  s.txt ";
  act(Kind::CommitRename);
  act(Kind::OpenShare, 0);

  ASSERT_EQ(tasks->ops.size(), 2u);
  EXPECT_EQ(tasks->ops[0].kind, "remove");
  EXPECT_EQ(tasks->ops[0].path, "docs/sub");
  EXPECT_TRUE(tasks->ops[0].dir);
  EXPECT_EQ(tasks->ops[1].kind, "rename");
  EXPECT_EQ(tasks->ops[1].path, "docs/r.txt");
  EXPECT_EQ(tasks->ops[1].to, "docs/s.txt");
  EXPECT_EQ(tasks->ops[1].name, "s.txt");
  ASSERT_TRUE(tab->share_target);
  EXPECT_EQ(tab->share_target->path, "docs/r.txt");

  // A folder is not renamed; a vanished row and an empty name do nothing.
  for (auto [row, text] : std::vector<std::pair<std::uint64_t, std::string>>{{1, "x"}, {7, "x"}, {0, "   "}}) {
    act(Kind::StartRename, row);
    tab->rename_text = text;
    act(Kind::CommitRename);
  }
  EXPECT_EQ(tasks->ops.size(), 2u);
}

// A rename onto another file's name waits for the overwrite question, which names that file:
// Cancel sends nothing, Overwrite the rename. Onto a folder's name or its own it goes at once.
TEST_F(CloudTabTest, ARenameOntoAnotherFileWaitsForTheOverwriteQuestion) {
  show_folder("docs", {file("a.txt", 3000), file("b.bin", 200000), folder("sub")});
  const auto rename_first = [&](const char* name) {
    act(Kind::StartRename, 0);
    tab->rename_text = name;
    act(Kind::CommitRename);
  };
  rename_first(" b.bin ");
  EXPECT_TRUE(tasks->ops.empty());
  ASSERT_TRUE(tab->overwrite);
  ASSERT_EQ(tab->overwrite->items.size(), 1u);
  EXPECT_EQ(tab->overwrite->items[0].name, "b.bin");
  EXPECT_EQ(tab->overwrite->items[0].size, 200000u);
  act(Kind::CancelOverwrite);
  EXPECT_FALSE(tab->overwrite);
  EXPECT_TRUE(tasks->ops.empty());

  rename_first("b.bin");
  act(Kind::ConfirmOverwrite);
  EXPECT_FALSE(tab->overwrite);
  ASSERT_EQ(tasks->ops.size(), 1u);
  EXPECT_EQ(tasks->ops[0].kind, "rename");
  EXPECT_EQ(tasks->ops[0].path, "docs/a.txt");
  EXPECT_EQ(tasks->ops[0].to, "docs/b.bin");
  EXPECT_TRUE(tasks->uploads.empty());

  rename_first("sub");
  rename_first("a.txt");
  EXPECT_FALSE(tab->overwrite);
  ASSERT_EQ(tasks->ops.size(), 3u);
  EXPECT_EQ(tasks->ops[1].to, "docs/sub");
  EXPECT_EQ(tasks->ops[2].to, "docs/a.txt");
}

TEST_F(CloudTabTest, EachOperationIsBusyUntilItsOwnAnswer) {
  show_folder("", {file("a.txt"), file("b.txt")});
  act(Kind::AskDelete, 0);
  act(Kind::ConfirmDelete);
  act(Kind::OpenNewFolder);
  tab->new_folder_name = "  Photos  ";
  act(Kind::CommitNewFolder);
  ASSERT_EQ(tasks->ops.size(), 2u);
  EXPECT_EQ(tasks->ops[1].path, "Photos");
  EXPECT_TRUE(op_running_on(*tab, "a.txt"));
  EXPECT_TRUE(browser_busy(*tab));

  const int lists_before = static_cast<int>(tasks->lists.size());
  post(OpFinished{tasks->ops[1].op, false, "Created folder Photos"});
  drain();
  EXPECT_TRUE(browser_busy(*tab));  // the delete still runs
  EXPECT_TRUE(op_running_on(*tab, "a.txt"));
  EXPECT_EQ(tab->notice, "Created folder Photos");
  EXPECT_EQ(static_cast<int>(tasks->lists.size()), lists_before + 1);

  post(OpFinished{tasks->ops[0].op, true, "404: no such file"});
  drain();
  EXPECT_EQ(tab->error, "404: no such file");
  EXPECT_EQ(tab->notice, "Created folder Photos");  // a failure keeps the notice
  EXPECT_EQ(static_cast<int>(tasks->lists.size()), lists_before + 1);  // and reloads nothing
  answer_listing({});
  EXPECT_FALSE(browser_busy(*tab));
}

TEST_F(CloudTabTest, Navigation) {
  struct Case {
    std::string from;
    Kind kind;
    std::string text;
    std::string to;
  };
  const Case cases[] = {
      {"a/b/c", Kind::GoUp, "", "a/b"}, {"a", Kind::GoUp, "", ""},      {"", Kind::GoUp, "", ""},
      {"", Kind::OpenFolder, "x", "x"}, {"a", Kind::OpenFolder, "x", "a/x"},
  };
  for (const auto& c : cases) {
    tab->cloud_path = c.from;
    const auto calls = tasks->lists.size();
    act(c.kind, 0, c.text);
    EXPECT_EQ(tab->cloud_path, c.to) << c.from;
    ASSERT_EQ(tasks->lists.size(), calls + 1);
    EXPECT_EQ(tasks->lists.back().path, c.to);
  }
  const auto crumbs = cloud_breadcrumbs("a/b");
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[1], (std::pair<std::string, std::string>{"a", "a"}));
  EXPECT_EQ(crumbs[2], (std::pair<std::string, std::string>{"a/b", "b"}));
}

TEST_F(CloudTabTest, StatusFetchesOnTheFirstFrameAndEveryFiveSecondsUntilOneArrives) {
  cloud_auto_fetch(*tab, false, now, kSignal);
  EXPECT_EQ(tasks->status_calls, 0);  // nobody signed in: nothing asked

  cloud_auto_fetch(*tab, true, now, kSignal);
  EXPECT_EQ(tasks->status_calls, 1);
  EXPECT_EQ(tasks->lists.size(), 1u);
  post(StatusLoaded{std::unexpected(cloud::CloudError::not_signed_in("expired"))});
  drain();
  EXPECT_TRUE(tab->signed_out);
  EXPECT_FALSE(tab->error);

  cloud_auto_fetch(*tab, true, now + 4900ms, kSignal);
  EXPECT_EQ(tasks->status_calls, 1);
  cloud_auto_fetch(*tab, true, now + 5000ms, kSignal);
  EXPECT_EQ(tasks->status_calls, 2);

  // The first status opens the tab and fetches the share list once; later ones do not.
  for (int i = 0; i < 2; ++i) {
    post(StatusLoaded{cloud::CloudStatus{"free", {}, {}, {}}});
    drain();
  }
  EXPECT_TRUE(tab->status_loaded);
  EXPECT_EQ(tasks->share_lists.size(), 1u);
  EXPECT_TRUE(tab->shares_loading);
  EXPECT_TRUE(cloud_tab_busy(*tab));  // the share fetch repaints too
}

TEST_F(CloudTabTest, UploadsAskTheServerAndQuestionOnlyTheTakenNames) {
  show_folder("docs", {});
  act(Kind::UploadFiles);
  act(Kind::UploadFiles);  // one dialog at a time
  ASSERT_EQ(tasks->picks, std::vector<bool>{false});
  post(FilesPicked{false, std::vector<std::string>{"/home/u/new.txt", "/home/u/{size}.txt"}});
  drain();
  ASSERT_EQ(tasks->checks.size(), 1u);
  EXPECT_EQ(tasks->checks[0].dest, "docs");

  act(Kind::OpenFolder, 0, "elsewhere");  // the question answers for the folder it was asked in
  std::vector<std::optional<cloud::UploadConflict>> found{std::nullopt, cloud::UploadConflict{"{size}.txt", 5, 0}};
  post(UploadChecked{tasks->checks[0].paths, false, "docs", std::move(found)});
  drain();
  ASSERT_EQ(tasks->uploads.size(), 1u);
  EXPECT_EQ(tasks->uploads[0].remote, "docs/new.txt");
  ASSERT_TRUE(tab->overwrite);
  EXPECT_EQ(tab->focus_request, CloudFocus::Overwrite);
  // A name holding a placeholder is shown as it is, never filled again.
  const std::string line = overwrite_item_text(tab->overwrite->items[0]);
  EXPECT_NE(line.find("{size}.txt \xE2\x80\x94 "), std::string::npos) << line;
  EXPECT_EQ(line.find("{size}"), line.rfind("{size}")) << line;

  act(Kind::ConfirmOverwrite);
  act(Kind::ConfirmOverwrite);  // answered once
  ASSERT_EQ(tasks->uploads.size(), 2u);
  EXPECT_EQ(tasks->uploads[1].remote, "docs/{size}.txt");
  EXPECT_EQ(tab->jobs.size(), 2u);
}

TEST_F(CloudTabTest, DownloadsAskWhenTakenAndEachAnswerStartsItsMode) {
  show_folder("docs", {file("report.pdf", 1234), folder("photos")});
  act(Kind::DownloadFile, 0);
  ASSERT_EQ(tasks->downloads.size(), 1u);
  EXPECT_EQ(tasks->downloads[0].destination, "/downloads/report.pdf");
  EXPECT_EQ(tasks->downloads[0].mode, cloud::ConflictMode::ask);
  EXPECT_EQ(tasks->downloads[0].row.path, "docs/report.pdf");
  EXPECT_EQ(tab->jobs.at(0).progress->copy().total, 1234u);

  struct Case {
    Kind answer;
    std::optional<cloud::ConflictMode> mode;
  };
  for (const Case c : {Case{Kind::ReplaceDownload, cloud::ConflictMode::replace},
                       Case{Kind::KeepBothDownload, cloud::ConflictMode::keep_both},
                       Case{Kind::CancelDownloadConflict, std::nullopt}}) {
    const auto& last = tasks->downloads.back();
    post(DownloadAsk{last.id, last.row, last.destination});
    drain();
    EXPECT_TRUE(tab->jobs.empty());
    ASSERT_TRUE(tab->download_conflict);
    EXPECT_EQ(tab->focus_request, CloudFocus::Conflict);
    const auto before = tasks->downloads.size();
    act(c.answer);
    act(c.answer);  // the question is answered once
    EXPECT_FALSE(tab->download_conflict);
    if (c.mode) {
      ASSERT_EQ(tasks->downloads.size(), before + 1);
      EXPECT_EQ(tasks->downloads.back().mode, *c.mode);
      EXPECT_EQ(tasks->downloads.back().destination, "/downloads/report.pdf");
    } else {
      EXPECT_EQ(tasks->downloads.size(), before);
      act(Kind::DownloadFolder, 1);  // a fresh one for the next round
    }
  }
}

TEST_F(CloudTabTest, AFinishedJobTellsItsSpeedAndACancelledOneStopsItsTask) {
  show_folder("", {file("big.bin", 4'000'000)});
  act(Kind::DownloadFile, 0);
  const std::uint64_t id = tasks->downloads.back().id;
  tab->jobs[0].progress->set(JobProgress{4'000'000, 4'000'000});
  now += 2s;
  const auto rows = cloud_job_rows(*tab, now);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].rate, 2'000'000.0);
  post(JobFinished{id, false, "Saved big.bin"});
  drain();
  ASSERT_TRUE(tab->notice);
  EXPECT_EQ(tab->notice->rfind("Saved big.bin \xC2\xB7 ", 0), 0u) << *tab->notice;
  EXPECT_TRUE(tab->jobs.empty());

  act(Kind::DownloadFile, 0);
  act(Kind::CancelJob, tasks->downloads.back().id);
  EXPECT_TRUE(tasks->handles.back()->cancelled);
  EXPECT_TRUE(tab->jobs.empty());
  EXPECT_EQ(tab->notice, "Transfer canceled");
}

// A cancelled download's partial target (as its task chose it) is removed; a new speed test
// starts with no message shown and makes the browser busy; the "Save to:" row's dialog sets the
// download folder.
TEST_F(CloudTabTest, ACancelledDownloadLeavesNoPartialAndTheSpeedTestStartsClean) {
  show_folder("", {file("big.bin"), folder("docs")});
  act(Kind::DownloadFolder, 1);
  const auto& spec = tasks->downloads.back();
  ASSERT_TRUE(spec.cleanup);
  spec.cleanup->set(JobCleanup{"/downloads/.docs.nilvo-0.partial", true});
  act(Kind::CancelJob, spec.id);
  ASSERT_EQ(tasks->cleanups.size(), 1u);
  EXPECT_EQ(tasks->cleanups[0].path, "/downloads/.docs.nilvo-0.partial");
  EXPECT_TRUE(tasks->cleanups[0].folder);
  act(Kind::DownloadFile, 0);  // cancelled before its task chose a partial: nothing to remove
  act(Kind::CancelJob, tasks->downloads.back().id);
  EXPECT_EQ(tasks->cleanups.size(), 1u);

  answer_listing({file("big.bin"), folder("docs")});  // the cancel's listing
  tab->error = "old error";
  tab->notice = "old notice";
  EXPECT_FALSE(browser_busy(*tab));
  act(Kind::StartSpeedtest);
  EXPECT_FALSE(tab->error);
  EXPECT_FALSE(tab->notice);
  EXPECT_TRUE(tab->speedtest_open && tab->speedtest_running);
  EXPECT_TRUE(browser_busy(*tab));

  act(Kind::ChooseDownloadDir);
  act(Kind::ChooseDownloadDir);  // one dialog at a time
  EXPECT_EQ(tasks->dir_picks, 1);
  post(DownloadDirPicked{std::vector<std::string>{"/elsewhere"}});
  drain();
  EXPECT_EQ(tab->download_dir, "/elsewhere");
  EXPECT_FALSE(tab->picking);
}

TEST_F(CloudTabTest, ShareRequestsCarryTheDialogsValues) {
  show_folder("docs", {folder("photos")});
  act(Kind::OpenShare, 0);
  tab->share_password = "  secret ";
  tab->share_expiry = 1;
  tab->share_max_downloads = " 3 ";
  act(Kind::CreateShare);
  ASSERT_EQ(tasks->created.size(), 1u);
  const auto& r = tasks->created[0];
  EXPECT_EQ(r.path, "docs/photos");
  EXPECT_TRUE(r.dir);
  EXPECT_EQ(r.password, "secret");
  EXPECT_EQ(r.expires_secs, 3600u);
  EXPECT_EQ(r.max_downloads, 3u);

  tab->share_max_downloads = "0";
  act(Kind::CreateShare);
  EXPECT_EQ(tasks->created.size(), 1u);  // refused in the form
  EXPECT_TRUE(tab->share_form_error);

  cloud::ShareInfo share;
  share.token = "tok";
  share.path = "docs/photos";
  tab->shares = {share};
  struct Case {
    std::uint8_t expiry;
    std::string limit, password;
    bool remove;
    std::optional<std::uint64_t> secs, max;
    std::optional<std::string> sent_password;
  };
  const Case cases[] = {
      {0, "", "", false, std::nullopt, std::nullopt, std::nullopt},
      {1, "0", " new ", false, 0, 0, "new"},
      {4, "5", "ignored", true, 604800, 5, ""},
  };
  for (const auto& c : cases) {
    act(Kind::EditShare, 0, "tok");
    tab->edit_expiry = c.expiry;
    tab->edit_max_downloads = c.limit;
    tab->edit_password = c.password;
    tab->edit_remove_password = c.remove;
    act(Kind::SaveShareEdit);
    ASSERT_FALSE(tasks->updated.empty());
    const auto& u = tasks->updated.back().second;
    EXPECT_EQ(u.expires_secs, c.secs);
    EXPECT_EQ(u.max_downloads, c.max);
    EXPECT_EQ(u.password, c.sent_password);
  }

  act(Kind::AskRevoke, 0, "tok");
  act(Kind::ConfirmRevoke);
  act(Kind::ConfirmRevoke);
  ASSERT_EQ(tasks->revoked.size(), 1u);
  EXPECT_TRUE(cloud_tab_busy(*tab));
  post(ShareRevoked{tasks->revoked[0].first, {}});
  drain();
  EXPECT_EQ(tab->notice, "Share revoked.");
}

TEST_F(CloudTabTest, ShareLimitFields) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::uint64_t> create, edit;  // edit: the same text in the edit dialog
    bool edit_ok;
  };
  const Case cases[] = {
      {"", true, std::nullopt, std::nullopt, true},
      {" 7 ", true, 7, 7, true},
      {"+07", true, 7, 7, true},
      {"0", false, std::nullopt, 0, true},
      {"-1", false, std::nullopt, std::nullopt, false},
      {"1.5", false, std::nullopt, std::nullopt, false},
      {"18446744073709551616", false, std::nullopt, std::nullopt, false},
      {"++1", false, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto create = parse_share_limit(c.text);
    EXPECT_EQ(create.has_value(), c.ok) << c.text;
    if (create) {
      EXPECT_EQ(*create, c.create) << c.text;
    }
    const auto edit = parse_edit_limit(c.text);
    EXPECT_EQ(edit.has_value(), c.edit_ok) << c.text;
    if (edit) {
      EXPECT_EQ(*edit, c.edit) << c.text;
    }
  }
}

TEST_F(CloudTabTest, ClientFollowsTheSwitchesAndTheLineNeedsAReply) {
  auto c = tab_cloud_client(*tab, "ws://10.0.0.5:8080/ws");
  EXPECT_EQ(c.base_url, "http://10.0.0.5:8080/storage");
  EXPECT_EQ(c.http_mode, cloud::HttpMode::Http1);
  EXPECT_FALSE(cloud_protocol_line(*tab));
  cloud::set_protocol_label(c, "HTTPS \xC2\xB7 HTTP/1.1 [http1]");
  act(Kind::ToggleQuic);
  act(Kind::SetHttpLane, 1);
  ASSERT_TRUE(cloud_protocol_line(*tab));
  EXPECT_EQ(*cloud_protocol_line(*tab), "Transport: HTTPS \xC2\xB7 HTTP/1.1 [http1]  \xE2\x9A\xA1 uploads: QUIC");
  c = tab_cloud_client(*tab, "ws://10.0.0.5:8080/ws");
  EXPECT_TRUE(c.quic);
  EXPECT_EQ(c.http_mode, cloud::HttpMode::H2Adaptive);
  EXPECT_FALSE(cloud_protocol_line(*tab));  // a new lane has not answered yet
}

// A hub without storage, and a plan without it, carry nothing to the cloud: no transport line
// (the status bar shows none), though the client has seen a reply.
TEST_F(CloudTabTest, NoTransportLineWithoutStorage) {
  const std::string hub = "ws://10.0.0.5:8080/ws";
  auto c = tab_cloud_client(*tab, hub);
  cloud::set_protocol_label(c, "HTTP \xC2\xB7 HTTP/1.1 [http1]");
  ASSERT_TRUE(cloud_protocol_line(*tab));
  post(StatusLoaded{cloud::CloudStatus{"free", {}, {}, {}}});
  drain_cloud_results(*tab, now, hub);
  EXPECT_FALSE(cloud_protocol_line(*tab)) << "the free plan";
  post(StatusLoaded{cloud::CloudStatus{"pro", {}, {}, {}}});
  drain_cloud_results(*tab, now, hub);
  ASSERT_TRUE(cloud_protocol_line(*tab));
  tab->no_cloud_here = "cloud storage is not configured on this server";
  EXPECT_FALSE(cloud_protocol_line(*tab)) << "a hub without storage";
}

// Whether uploads can take QUIC is the service's to say (/quic-info): asked once a status came;
// without the plane the client tries no QUIC and the line says uploads go over HTTP, unencrypted,
// on this ws:// hub (its service is an http:// one), as the line's hover text says.
TEST_F(CloudTabTest, TheQuicLineAndSwitchFollowWhatTheServiceOffers) {
  const std::string hub = "ws://10.0.0.5:8080/ws";
  auto c = tab_cloud_client(*tab, hub);
  cloud::set_protocol_label(c, "HTTP \xC2\xB7 HTTP/1.1 [http1]");
  act(Kind::ToggleQuic);
  for (int i = 0; i < 2; ++i) {
    post(StatusLoaded{cloud::CloudStatus{"pro", {}, {}, {}}});
    drain_cloud_results(*tab, now, hub);
  }
  EXPECT_EQ(tasks->quic_plane_calls, 1);  // once per service
  EXPECT_EQ(*cloud_protocol_line(*tab), "Transport: HTTP \xC2\xB7 HTTP/1.1 [http1]  \xE2\x9A\xA1 uploads: QUIC");
  post(QuicPlaneLoaded{"http://elsewhere/storage", false});  // another service's answer
  drain_cloud_results(*tab, now, hub);
  EXPECT_FALSE(tab->quic_plane.has_value());
  post(QuicPlaneLoaded{c.base_url, false});
  drain_cloud_results(*tab, now, hub);
  EXPECT_EQ(tab->quic_plane, false);
  EXPECT_EQ(*cloud_protocol_line(*tab),
            "Transport: HTTP \xC2\xB7 HTTP/1.1 [http1]  " + tr("cloud.uploads_http"));
  EXPECT_EQ(cloud_protocol_tip(*tab), tr("cloud.protocol_tip_http"));
  EXPECT_FALSE(tab_cloud_client(*tab, hub).quic);
  EXPECT_TRUE(tab->quic_uploads);  // the user's choice stays for a service that has the plane
  post(QuicPlaneLoaded{c.base_url, true});
  drain_cloud_results(*tab, now, hub);
  EXPECT_TRUE(tab_cloud_client(*tab, hub).quic);
  // Another hub is asked anew.
  (void)tab_cloud_client(*tab, "ws://10.0.0.6:8080/ws");
  EXPECT_FALSE(tab->quic_plane.has_value());
  // A wss:// hub's service is an https:// one: HTTPS, in the line and its hover text.
  auto tls = tab_cloud_client(*tab, "wss://10.0.0.7/ws");
  cloud::set_protocol_label(tls, "HTTPS \xC2\xB7 HTTP/1.1 [http1]");
  post(QuicPlaneLoaded{tls.base_url, false});
  drain_cloud_results(*tab, now, "wss://10.0.0.7/ws");
  EXPECT_EQ(*cloud_protocol_line(*tab), "Transport: HTTPS \xC2\xB7 HTTP/1.1 [http1]  " + tr("cloud.uploads_https"));
  EXPECT_EQ(cloud_protocol_tip(*tab), tr("cloud.protocol_tip"));
}

// A hub without cloud storage (503, or 404: no storage routes) is said on the page with its own
// words, not as an error retried every 5 s; a refused request shows the service's words without
// its status number; the free plan's refused listing adds no error to the plan's card.
TEST_F(CloudTabTest, RefusalsSpeakTheServicesWords) {
  cloud_auto_fetch(*tab, true, now, kSignal);
  post(StatusLoaded{std::unexpected(cloud::CloudError::refused(503, "cloud storage is not configured on this server"))});
  drain();
  EXPECT_EQ(tab->no_cloud_here, "cloud storage is not configured on this server");
  EXPECT_FALSE(tab->error);
  cloud_auto_fetch(*tab, true, now + 5s, kSignal);
  EXPECT_EQ(tasks->status_calls, 1);
  cloud_auto_fetch(*tab, true, now + 60s, kSignal);
  EXPECT_EQ(tasks->status_calls, 2);
  post(StatusLoaded{std::unexpected(cloud::CloudError::refused(500, "database unavailable"))});
  drain();
  EXPECT_FALSE(tab->no_cloud_here);
  EXPECT_EQ(tab->error, "database unavailable");

  post(StatusLoaded{cloud::CloudStatus{"pro", {}, {}, {}}});
  drain();
  post(ListingLoaded{"", tasks->lists.back().generation, std::unexpected(cloud::CloudError::refused(400, "invalid path: a//b"))});
  drain();
  EXPECT_EQ(tab->error, "invalid path: a//b");
  EXPECT_EQ(cloud_error_words(cloud::CloudError::message("network: Couldn't connect to server")),
            "network: Couldn't connect to server");
  EXPECT_EQ(cloud_error_words(cloud::CloudError::quota(10, 5)), cloud::CloudError::quota(10, 5).text());

  // The free plan still lists (and downloads) what the account keeps.
  tab->error.reset();
  post(StatusLoaded{cloud::CloudStatus{"free", {1, 1, 0}, {}, {}}});
  drain();
  EXPECT_TRUE(plan_without_storage(*tab));
  const auto lists = tasks->lists.size();
  act(Kind::Refresh);
  EXPECT_GT(tasks->lists.size(), lists);
}

TEST(CloudTexts, CivilTimeExpiryRecordAndMailLink) {
  const std::pair<std::int64_t, const char*> civil[] = {
      {0, "1970-01-01 00:00"},           {59, "1970-01-01 00:00"},
      {-1, "1969-12-31 23:59"},          {951782400, "2000-02-29 00:00"},
      {1700000000, "2023-11-14 22:13"},  {253402300800, "10000-01-01 00:00"},
      {-62135596801, "0000-12-31 23:59"},
  };
  for (const auto& [secs, text] : civil) EXPECT_EQ(unix_to_civil(secs), text) << secs;
  (void)unix_to_civil(std::numeric_limits<std::int64_t>::min());  // no overflow at the ends
  (void)unix_to_civil(std::numeric_limits<std::int64_t>::max());

  set_ui_language("en");
  const std::int64_t now = 1'700'000'000;
  const std::pair<std::optional<std::int64_t>, const char*> expiry[] = {
      {now + 7 * 86400 - 2, "expires in 7d"}, {now + 86399, "expires in 24h"}, {now + 3600, "expires in 60m"},
      {now + 89, "expires in 89s"},    {now + 59, "expires in 59s"},    {now, "expired"},
      {now - 5, "expired"},           {std::nullopt, "never"},
  };
  for (const auto& [at, text] : expiry) EXPECT_EQ(share_expiry_text(at, now), text) << at.value_or(-1);

  cloud::SpeedtestRecord r;
  r.parallel = 0;
  r.single_up_bps = 1e6;
  r.parallel_up_bps = 2e6;
  const std::pair<std::int64_t, const char*> ages[] = {
      {0, "earlier"}, {now + 100, "just now"}, {now - 59 * 60, "just now"}, {now - 3600, "1 h ago"},
      {now - 86340, "23 h ago"}, {now - 86400, "1 days ago"},
  };
  for (const auto& [at, ago] : ages) {
    r.at = at;
    EXPECT_EQ(stored_record_text(r, now),
              std::string("Measured ") + ago + " over HTTPS: 1\xC3\x97 8 Mbps, 1\xC3\x97 16 Mbps, QUIC not measured")
        << at;
  }

  EXPECT_EQ(mail_encode("a b/\xC3\xBC"), "a%20b%2F%C3%BC");
  EXPECT_EQ(share_mail_link("a&b.txt", "https://x/s/t"),
            "mailto:?subject=Files%20shared%20with%20you%20via%20nilvo%3A%20a%26b.txt&body="
            "Download%20here%3A%20https%3A%2F%2Fx%2Fs%2Ft");
}

}  // namespace
}  // namespace nilvo::gui::views

namespace nilvo::gui::views {
namespace {

// A file the quota refused is named with its size and what the plan has free; a refusal without
// figures (the QUIC lane's) still names the file and its size.
TEST(CloudUploadTexts, AQuotaRefusalGivesTheFileSizeAndTheFreeRoom) {
  set_ui_language("en");
  const std::uint64_t gib = 1ull << 30;
  const auto size = [](std::uint64_t n) { return format_size(static_cast<std::int64_t>(n)); };
  EXPECT_EQ(upload_quota_text("big.iso", 3 * gib, cloud::CloudError::quota(9 * gib, 10 * gib)),
            "big.iso (" + size(3 * gib) + ") was not uploaded: only " + size(gib) + " of the plan's " + size(10 * gib) +
                " is free. Delete files or choose a larger plan.");
  EXPECT_EQ(upload_quota_text("big.iso", 3 * gib, cloud::CloudError::quota(0, 0)),
            "big.iso (" + size(3 * gib) + ") was not uploaded: the plan's storage is full. Delete files or choose a larger plan.");
  // More used than the limit (the plan was made smaller): nothing free, not a wrapped count.
  EXPECT_NE(upload_quota_text("a", 1, cloud::CloudError::quota(11, 10)).find("only " + size(0) + " of"), std::string::npos);
}

}  // namespace
}  // namespace nilvo::gui::views
