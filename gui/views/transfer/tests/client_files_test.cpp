// The receiver's file list: the row texts and the directory prefix, Download all only over rows
// that can be asked for, and the requests in their order (pause first).
#include "gui/views/transfer/client_files.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/transfer/session.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using agent::ReceiveFileRow;
using agent::ReceiveRowState;
using Status = ClientFileView::Status;

TEST(ClientFiles, PathPrefix) {
  EXPECT_FALSE(path_prefix("plain.txt"));
  const auto deep = path_prefix("a/b/c/d/e/f/g/h.txt");
  ASSERT_TRUE(deep);
  EXPECT_FLOAT_EQ(deep->indent, 72) << "seven slashes count as six";
  EXPECT_EQ(deep->text, "a/b/c/d/e/f/g/");
  EXPECT_FLOAT_EQ(path_prefix("photos/a.jpg")->indent, 12);
}

TEST(ClientFiles, RowsByState) {
  set_ui_language("en");
  EXPECT_TRUE(client_files_model({}, 0).waiting);
  std::vector<ReceiveFileRow> rows(5);
  rows[0] = {"h.bin", "", 10, 0, 5400, true, ReceiveRowState::Listed};
  rows[1] = {"d.bin", "dir/d.bin", 10, 0, 0, false, ReceiveRowState::Downloading};
  rows[2] = {"p.bin", "", 10, 0, 0, false, ReceiveRowState::Paused};
  rows[3] = {"s.bin", "", 2000000, 2500000.7, 0, false, ReceiveRowState::Saved};
  rows[4] = {"u.bin", "", 10, 0, 0, false, ReceiveRowState::Saved};
  rows.push_back({"t.bin", "", 12, 0.4, 0, false, ReceiveRowState::Saved});
  auto m = client_files_model(rows, 42);
  EXPECT_FALSE(m.waiting);
  EXPECT_TRUE(m.download_all_enabled) << "the paused row can be asked for";
  ASSERT_EQ(m.rows.size(), 6u);
  EXPECT_EQ(m.rows[0].status, Status::Hashing);
  EXPECT_EQ(m.rows[0].status_text, tr("host.hashing") + format_eta_suffix(5400));
  EXPECT_EQ(m.rows[1].status_text, "42%") << "the whole session's share";
  EXPECT_EQ(m.rows[1].hover, "dir/d.bin");
  ASSERT_TRUE(m.rows[1].prefix);
  EXPECT_EQ(m.rows[1].prefix->text, "dir/");
  EXPECT_EQ(m.rows[2].status_text, tr("client.paused"));
  EXPECT_EQ(m.rows[3].status_text, "\u2713 saved \u00b7 2.0 MB \u00b7 avg 20 Mbps")
      << "the average in the page's speed units, as the status bar";
  storage_units_cell().store(2);
  EXPECT_EQ(client_files_model(rows, 42).rows[3].status_text, "\u2713 saved \u00b7 1.9 MiB \u00b7 avg 20 Mbps");
  speed_units_cell().store(1);
  EXPECT_EQ(client_files_model(rows, 42).rows[3].status_text, "\u2713 saved \u00b7 1.9 MiB \u00b7 avg 2.5 MB/s");
  speed_units_cell().store(0);
  storage_units_cell().store(0);
  // Without a measured rate, or one too small to read ("0 Mbps"), the size alone.
  EXPECT_EQ(m.rows[4].status_text, fill_placeholder(tr("client.saved_size"), "{size}", format_size(10)));
  EXPECT_EQ(m.rows[5].status_text, fill_placeholder(tr("client.saved_size"), "{size}", format_size(12)));
  rows.erase(rows.begin() + 2);
  EXPECT_FALSE(client_files_model(rows, 0).download_all_enabled) << "pending, downloading and saved rows only";
}

// A file the destination could not take says why in words and is named above the list; a file
// saved under a numbered name shows that name; the engine's totals give the overall line; a
// session that ended keeps its rows and offers nothing to ask for.
TEST(ClientFiles, FailuresSavedNamesTotalsAndAnEndedSession) {
  std::vector<ReceiveFileRow> rows(3);
  rows[0] = {"big200.bin", "", 6 << 20, 1e6, 0, false, ReceiveRowState::Saved, "big200 (1).bin", ""};
  rows[1] = {"d.bin", "dir/d.bin", 6 << 20, 0, 0, false, ReceiveRowState::Listed, "",
             "create partial: No space left on device (os error 28)"};
  rows[2] = {"e.bin", "", 6 << 20, 0, 0, false, ReceiveRowState::Listed, "", ""};
  agent::BoardTotals totals{.files = 3, .files_done = 1, .bytes = 18u << 20, .bytes_done = 7u << 20};
  auto m = client_files_model(rows, 10, totals);
  EXPECT_EQ(m.rows[0].name, "big200 (1).bin");
  EXPECT_EQ(m.rows[0].hover, fill_placeholders(tr("client.saved_as"), {{"{name}", "big200.bin"}, {"{saved}", "big200 (1).bin"}}));
  EXPECT_EQ(m.rows[1].status, Status::Failed);
  EXPECT_EQ(m.rows[1].status_text, fill_placeholder(tr("client.not_saved"), "{why}", tr("client.fault_full")));
  EXPECT_EQ(m.failure, fill_placeholders(tr("client.file_not_saved"), {{"{name}", "dir/d.bin"}, {"{why}", tr("client.fault_full")}}));
  EXPECT_EQ(m.overall, fill_placeholders(tr("client.downloading_files"), {{"{done}", "1"}, {"{n}", "3"}}) + " \u00b7 " +
                           fill_placeholders(tr("client.bytes_of"), {{"{done}", format_size(7 << 20)}, {"{total}", format_size(18 << 20)}}));
  EXPECT_TRUE(m.download_all_enabled) << "a failed row can be asked for again";
  totals.files_done = 0;  // a tick from before the save
  totals.bytes_done = 0;
  EXPECT_EQ(client_files_model(rows, 10, totals).overall, m.overall.substr(0, m.overall.find(" \u00b7 ")) + " \u00b7 " +
                                                          fill_placeholders(tr("client.bytes_of"), {{"{done}", format_size(6 << 20)}, {"{total}", format_size(18 << 20)}}));
  // No tick told the whole (a receive over before the first): the rows asked for are the whole,
  // so every receive ends with its overall line; none while nothing is asked for.
  EXPECT_EQ(client_files_model(rows, 10).overall,
            fill_placeholders(tr("client.downloading_files"), {{"{done}", "1"}, {"{n}", "1"}}) + " \u00b7 " +
                fill_placeholders(tr("client.bytes_of"), {{"{done}", format_size(6 << 20)}, {"{total}", format_size(6 << 20)}}));
  EXPECT_FALSE(client_files_model(rows, 10).all_saved) << "two files are still on the host";
  auto saved = rows;
  for (auto& r : saved) {
    r.state = ReceiveRowState::Saved;
    r.failure.clear();
  }
  EXPECT_TRUE(client_files_model(saved, 10).all_saved) << "nothing is left to click Download for";
  // The last tick came before the last request (a resumed folder's files found whole at once, its
  // session over before the next tick): the rows asked for are the whole, not the tick's.
  const agent::BoardTotals early{.files = 1, .files_done = 1, .bytes = 6u << 20, .bytes_done = 6u << 20};
  EXPECT_EQ(client_files_model(saved, 10, early).overall,
            fill_placeholders(tr("client.downloading_files"), {{"{done}", "3"}, {"{n}", "3"}}) + " \u00b7 " +
                fill_placeholders(tr("client.bytes_of"), {{"{done}", format_size(18 << 20)}, {"{total}", format_size(18 << 20)}}));
  auto listed = rows;
  listed[0].state = ReceiveRowState::Listed;
  EXPECT_TRUE(client_files_model(listed, 10).overall.empty()) << "nothing asked for yet";
  EXPECT_FALSE(client_files_model(listed, 10).all_saved);
  const auto ended = client_files_model(rows, 10, totals, true);
  EXPECT_TRUE(ended.ended);
  EXPECT_FALSE(ended.download_all_enabled);
  EXPECT_EQ(ended.rows.size(), 3u);
  // Words for each destination fault; any other error as it stands.
  EXPECT_EQ(disk_fault_words("create partial: Read-only file system (os error 30)"), tr("client.fault_read_only"));
  EXPECT_EQ(disk_fault_words("destination folder: Permission denied (os error 13)"), tr("client.fault_no_access"));
  EXPECT_EQ(disk_fault_words("read chunk: early eof"), "read chunk: early eof");
}

// Pause sends its signal and marks the row; a download marks its row; Download all asks exactly
// the rows not pending and listed or paused, in one request (a folder's hundreds of files would
// overrun the session's queue of 64 one by one); a request the full queue drops marks nothing.
TEST(ClientFiles, Actions) {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  auto channels = agent::join_channels();
  app.session_tx = std::move(channels.requests);
  app.session_tx2 = std::move(channels.pauses);
  auto& view = *app.transfer_shared->value.files;
  view.rows = {{"a", "", 1, 0, 0, false, ReceiveRowState::Downloading},
               {"b", "", 1, 0, 0, true, ReceiveRowState::Listed},
               {"c", "", 1, 0, 0, false, ReceiveRowState::Listed},
               {"d", "", 1, 0, 0, false, ReceiveRowState::Saved}};
  ClientFilesActions pause;
  pause.pause = 0;
  apply_client_files_actions(app, view.rows, pause);
  EXPECT_TRUE(channels.pause_rx.try_recv().has_value());
  EXPECT_EQ(view.rows[0].state, ReceiveRowState::Paused);
  const auto copy = view.rows;
  ClientFilesActions all;
  all.download_all = true;
  apply_client_files_actions(app, copy, all);
  std::vector<agent::DownloadRequest> asked;
  while (auto r = channels.request_rx.try_recv()) asked.push_back(*r);
  EXPECT_EQ(asked, (std::vector<agent::DownloadRequest>{{0, 2}}));
  EXPECT_EQ(view.rows[0].state, ReceiveRowState::Downloading);
  EXPECT_EQ(view.rows[2].state, ReceiveRowState::Downloading);
  EXPECT_EQ(view.rows[1].state, ReceiveRowState::Listed);
  EXPECT_EQ(view.rows[3].state, ReceiveRowState::Saved);

  // 300 rows: one request with every index.
  view.rows.assign(300, {"f", "", 1, 0, 0, false, ReceiveRowState::Listed});
  apply_client_files_actions(app, view.rows, all);
  auto big = channels.request_rx.try_recv();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 300u);
  EXPECT_FALSE(channels.request_rx.try_recv().has_value());

  // A full queue drops the request: its row stays as it was.
  view.rows.assign(1, {"g", "", 1, 0, 0, false, ReceiveRowState::Listed});
  while (request_file_download(app, {7})) {
  }
  EXPECT_FALSE(request_file_download(app, {0}));
  EXPECT_EQ(view.rows[0].state, ReceiveRowState::Listed) << "a dropped request is not downloading";
}

// A folder of thousands of files: the list words and draws the rows in view only, every row one
// height, and scrolled to its end it shows the last rows (the summary still counts every row).
TEST(ClientFiles, AFolderOfThousandsDrawsTheRowsInView) {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  app.overlay_start = false;
  app.session_role = 1;
  app.selected_tab = Page::Receive;
  app.transfer_shared->value.phase = kPhaseRunning;
  auto& view = *app.transfer_shared->value.files;
  for (int i = 0; i < 3000; ++i) {
    view.rows.push_back({"f" + std::to_string(i) + ".bin", "d/f" + std::to_string(i) + ".bin", 1, 0, 0, false,
                         i < 2999 ? ReceiveRowState::Saved : ReceiveRowState::Listed, "",
                         i == 2999 ? "create partial: No space left on device (os error 28)" : ""});
  }
  const std::string saved = fill_placeholder(tr("client.saved_size"), "{size}", format_size(1));
  const std::string failed = fill_placeholder(tr("client.not_saved"), "{why}", tr("client.fault_full"));
  auto rows_drawn = [&](const std::string& text) {
    std::vector<const toolkit::TraceItem*> out;
    for (const auto& item : app.toolkit.trace) {
      if (item.kind == "label" && item.text == text) out.push_back(&item);
    }
    return out;
  };
  h.frame();
  h.frame();
  const auto first = rows_drawn(saved);
  ASSERT_FALSE(first.empty());
  EXPECT_LT(first.size(), 40u) << "only the rows in view";
  EXPECT_TRUE(rows_drawn(failed).empty()) << "the last row is out of view";
  for (std::size_t i = 1; i < first.size(); ++i) {
    EXPECT_FLOAT_EQ(first[i]->min.y - first[i - 1]->min.y, first[1]->min.y - first[0]->min.y) << "row " << i;
  }
  EXPECT_NE(testing::traced(app, "label", fill_placeholders(tr("client.file_not_saved"),
                                                            {{"{name}", "d/f2999.bin"}, {"{why}", tr("client.fault_full")}})),
            nullptr)
      << "the failure above the list names the last row";

  // The wheel over the list down to its end: the failed last row is drawn.
  const ImVec2 over = testing::centre(*first.front());
  for (int i = 0; i < 400 && rows_drawn(failed).empty(); ++i) {
    h.frame([&](FrameInput& in) {
      in.pointer.pos = over;
      in.pointer.wheel = -50;
    });
  }
  EXPECT_EQ(rows_drawn(failed).size(), 1u);
  EXPECT_LT(rows_drawn(saved).size(), 40u);
}

// Before the host's list comes, the page says it waits for it only while a link is up; between
// two links (the status lines say it reconnects) it does not say "connected".
TEST(ClientFiles, TheWaitingLineOnlyWhileLinked) {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  app.overlay_start = false;
  app.selected_tab = Page::Receive;
  app.session_role = 1;
  app.code_field = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
  for (const auto& [phase, waits] : {std::pair{kPhaseConnecting, false}, std::pair{kPhaseRunning, true}}) {
    {
      std::lock_guard lock(app.transfer_shared->mutex);
      app.transfer_shared->value.phase = phase;
      app.transfer_shared->value.status_line = phase == kPhaseConnecting ? "reconnecting… (lost)" : "";
    }
    h.frame();
    h.frame();
    EXPECT_EQ(testing::traced(app, "label", tr("client.waiting_catalog")) != nullptr, waits) << int(phase);
  }
}

}  // namespace
}  // namespace nilvo::gui
