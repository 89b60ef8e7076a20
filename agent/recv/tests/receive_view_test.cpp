// The desktop's receive rows: the catalog refresh, the choice of the saved row, the observers'
// locks and repaints, and both observers run by a receiving session.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <optional>

#include "agent/recv/control_readers.hpp"
#include "agent/recv/receive_view.hpp"
#include "agent/recv/receiver_session.hpp"
#include "agent/recv/tests/support/scripted_receiver.hpp"
#include "agent/recv/tests/support/two_peers.hpp"
#include "runtime/timer.hpp"
#include "transport/frame.hpp"

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
using S = ReceiveRowState;

FileManifest entry(std::string name, std::string rel_path = {}, std::int64_t size = 10) {
  FileManifest m;
  m.name = std::move(name);
  m.rel_path = std::move(rel_path);
  m.size = size;
  m.chunk_size = 65536;
  m.chunk_count = size > 0 ? 1 : 0;
  return m;
}

ReceiveFileRow row(std::string name, std::string rel_path, S state) {
  ReceiveFileRow r;
  r.name = std::move(name);
  r.rel_path = std::move(rel_path);
  r.state = state;
  return r;
}

std::vector<S> states(const ReceiveViewState& view) {
  std::vector<S> out;
  for (const auto& r : view.rows) out.push_back(r.state);
  return out;
}

TEST(ReceiveView, ACatalogRefreshCarriesStatesOverByPathOrName) {
  ReceiveViewState view;
  FileManifest hashing = entry("big.iso", "", 1 << 20);
  hashing.pending = true;
  hashing.hash_eta_ms = 1500;
  refresh_receive_rows(view, {entry("a.txt", "docs/a.txt"), entry("b.txt"), hashing});
  ASSERT_EQ(view.rows.size(), 3u);
  EXPECT_EQ(states(view), (std::vector<S>{S::Listed, S::Listed, S::Listed}));  // the first catalog
  EXPECT_EQ(view.rows[2], (ReceiveFileRow{"big.iso", "", 1u << 20, 0.0, 1500, true, S::Listed, "", ""}));

  view.rows[0].state = S::Saved;
  view.rows[0].avg_rate = 2048.0;
  view.rows[1].state = S::Downloading;
  view.rows[2].state = S::Paused;
  // The same files in another order, one gone, one new; a.txt moved to the top level keeps no
  // state (its key was its relative path), b.txt now under a folder neither.
  refresh_receive_rows(view, {entry("big.iso"), entry("a.txt", "docs/a.txt"), entry("new.bin"), entry("b.txt", "x/b.txt"),
                              entry("a.txt")});
  EXPECT_EQ(states(view), (std::vector<S>{S::Paused, S::Saved, S::Listed, S::Listed, S::Listed}));
  EXPECT_EQ(view.rows[1].avg_rate, 0.0);  // a saved row keeps its state, not its rate
  EXPECT_FALSE(view.rows[0].pending);     // the fields come from the new entry
  EXPECT_EQ(view.rows[0].hash_eta_ms, 0u);

  // Two rows under one key: the last of them gives the state.
  view.rows = {row("d.txt", "", S::Saved), row("d.txt", "", S::Paused)};
  refresh_receive_rows(view, {entry("d.txt")});
  EXPECT_EQ(states(view), (std::vector<S>{S::Paused}));
  refresh_receive_rows(view, {});
  EXPECT_TRUE(view.rows.empty());
}

TEST(ReceiveView, TheSavedRowIsChosenByPathThenNameThenFirstDownloading) {
  struct Case {
    const char* what;
    std::vector<ReceiveFileRow> rows;
    std::string final_path;
    std::optional<std::size_t> marked;  // none: no row changes
  };
  const std::vector<Case> cases = {
      {"backslashes read as slashes",
       {row("b.txt", "docs/b.txt", S::Downloading), row("a.txt", "docs/a.txt", S::Downloading)},
       "C:\\Users\\x\\Downloads\\docs\\a.txt", 1},
      {"the relative path is the whole path", {row("z", "", S::Downloading), row("a.txt", "docs/a.txt", S::Downloading)},
       "docs/a.txt", 1},
      {"a path matched across a name boundary falls to the name",
       {row("q", "", S::Downloading), row("c.txt", "b/c.txt", S::Downloading)}, "/home/u/ab/c.txt", 1},
      {"same name in two folders: the path tells them apart",
       {row("x.bin", "one/x.bin", S::Downloading), row("x.bin", "two/x.bin", S::Downloading)}, "/dl/two/x.bin", 1},
      {"same name without paths: the first", {row("x.bin", "", S::Downloading), row("x.bin", "", S::Downloading)},
       "/dl/x.bin", 0},
      {"stored under another name: the first downloading",
       {row("r.txt", "", S::Listed), row("a.txt", "", S::Downloading), row("b.txt", "", S::Downloading)},
       "/dl/a (1).txt", 1},
      {"only downloading rows qualify, in every pass",
       {row("a.txt", "docs/a.txt", S::Paused), row("a.txt", "", S::Listed), row("other", "", S::Downloading)},
       "/dl/docs/a.txt", 2},
      {"names compare by case", {row("A.TXT", "", S::Downloading), row("a.txt", "", S::Downloading)}, "/dl/a.txt", 1},
      {"a path ending in a slash has an empty name", {row("a", "", S::Downloading)}, "/dl/a/", 0},
      {"no downloading row", {row("a.txt", "", S::Saved), row("b.txt", "", S::Paused)}, "/dl/a.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveViewState view;
    view.rows = c.rows;
    mark_row_saved(view, c.final_path, 3000, 1'500'000);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      if (c.marked == i) {
        EXPECT_EQ(view.rows[i].state, S::Saved);
        EXPECT_DOUBLE_EQ(view.rows[i].avg_rate, 2000.0);
      } else {
        EXPECT_EQ(view.rows[i], c.rows[i]) << "row " << i;
      }
    }
  }
  ReceiveViewState view;
  view.rows = {row("a", "", S::Downloading), row("b", "", S::Downloading)};
  mark_row_saved(view, "/dl/a", 5000, 0);  // no time: no rate
  EXPECT_EQ(view.rows[0].state, S::Saved);
  EXPECT_EQ(view.rows[0].avg_rate, 0.0);
  mark_row_saved(view, "/dl/b", 12, 250);  // 12 bytes in a quarter of a millisecond
  EXPECT_DOUBLE_EQ(view.rows[1].avg_rate, 48000.0);
}

// A file stored under a numbered name keeps that name on its row; a file the destination could
// not take (full, read-only, no right to write) goes back to Listed with the error, any other
// failure (a lost link, resumed by the next one) leaves the row as it was; both survive a
// catalog refresh.
TEST(ReceiveView, ASavedNameAndADestinationFailureStayWithTheirRow) {
  ReceiveViewState view;
  view.rows = {row("a.txt", "", S::Downloading), row("b.bin", "docs/b.bin", S::Downloading),
               row("c.bin", "", S::Downloading)};
  mark_row_saved(view, "/dl/a (1).txt", 10, 1000);
  EXPECT_EQ(view.rows[0].state, S::Saved);
  EXPECT_EQ(view.rows[0].saved_name, "a (1).txt");
  const std::string full = "create partial: No space left on device (os error 28)";
  mark_row_failed(view, "docs/b.bin", full);
  EXPECT_EQ(view.rows[1].state, S::Listed);
  EXPECT_EQ(view.rows[1].failure, full);
  mark_row_failed(view, "c.bin", "read chunk: early eof");
  EXPECT_EQ(view.rows[2].state, S::Downloading) << "a lost link is no destination failure";
  EXPECT_TRUE(view.rows[2].failure.empty());
  mark_row_failed(view, "c.bin", "create partial: Read-only file system (os error 30)");
  EXPECT_EQ(view.rows[2].failure, "create partial: Read-only file system (os error 30)");
  mark_row_saved(view, "/dl/docs/b.bin", 10, 1000);
  EXPECT_EQ(view.rows[1].state, S::Listed) << "only a downloading row is saved";

  refresh_receive_rows(view, {entry("c.bin"), entry("a.txt"), entry("b.bin", "docs/b.bin")});
  EXPECT_EQ(view.rows[0].failure, "create partial: Read-only file system (os error 30)");
  EXPECT_EQ(view.rows[1].saved_name, "a (1).txt");
  EXPECT_EQ(view.rows[2].failure, full);
  view.rows[2].state = S::Downloading;  // asked for again: a later save clears the failure
  mark_row_saved(view, "/dl/docs/b.bin", 10, 1000);
  EXPECT_EQ(view.rows[2].state, S::Saved);
  EXPECT_TRUE(view.rows[2].failure.empty());
  EXPECT_TRUE(view.rows[2].saved_name.empty());
}

TEST(ReceiveView, ObserversRunUnderTheHooksLockAndRepaintAfterTheViewIsFree) {
  auto view = std::make_shared<ReceiveViewState>();
  auto progress = make_transfer_progress();
  ReceiverHooks hooks;
  int repaints = 0;
  bool view_free = true;
  bool hooks_held = true;
  hooks.observers = receive_view_observers(view, progress, [&] {
    ++repaints;
    std::unique_lock view_lock(view->mutex, std::try_to_lock);
    view_free = view_free && view_lock.owns_lock();
    std::unique_lock hooks_lock(hooks.mutex, std::try_to_lock);
    hooks_held = hooks_held && !hooks_lock.owns_lock();
  });
  publish_catalog(hooks, {entry("a.txt", "d/a.txt"), entry("b.txt")});
  EXPECT_EQ(repaints, 1);
  ASSERT_EQ(view->rows.size(), 2u);
  view->rows[0].state = S::Downloading;

  progress->last_file_bytes = 8000;
  progress->last_file_ms = 2000;
  progress->last_file_us = 2'000'000;
  publish_file_ready(hooks, *progress, "/dl/d/a.txt");
  EXPECT_EQ(view->rows[0].state, S::Saved);
  EXPECT_DOUBLE_EQ(view->rows[0].avg_rate, 4000.0);
  EXPECT_EQ(repaints, 2);
  publish_file_ready(hooks, *progress, "/dl/b.txt");  // b.txt is not downloading: no change, still a repaint
  EXPECT_EQ(view->rows[1].state, S::Listed);
  EXPECT_EQ(repaints, 3);
  // A file resumed after a pause: its rate counts the bytes that came after the resume, over
  // the time since then (never more than the link carried).
  view->rows[1].state = S::Downloading;
  progress->resumed_bytes = 6000;
  publish_file_ready(hooks, *progress, "/dl/b.txt");
  EXPECT_DOUBLE_EQ(view->rows[1].avg_rate, 1000.0);
  progress->resumed_bytes = 0;
  EXPECT_EQ(repaints, 4);
  EXPECT_TRUE(view_free);
  EXPECT_TRUE(hooks_held);

  // Without a repaint request the observers still keep the rows.
  ReceiverHooks quiet;
  quiet.observers = receive_view_observers(view, progress, {});
  publish_catalog(quiet, {entry("c.txt")});
  EXPECT_EQ(view->rows.size(), 1u);
}

// A scripted sender: a catalog, then on the control stream a catalog that fails the checks and
// a valid one that replaces the first. Only the accepted two reach the rows.
TEST(ReceiveView, OnlyCatalogsTheSessionAcceptsReachTheRows) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto pair = test::make_pair(rt, test::LinkKind::Quic);
  ASSERT_TRUE(pair) << pair.error();
  auto dir = test::fresh_dir("receive-view-catalogs");
  auto view = std::make_shared<ReceiveViewState>();
  auto progress = make_transfer_progress();
  std::vector<std::vector<std::string>> seen;
  auto hooks = std::make_shared<ReceiverHooks>();
  auto rows = receive_view_observers(view, progress, {});
  hooks->observers.catalog = [&seen, rows](std::vector<FileManifest> files) {
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.name);
    seen.push_back(names);
    rows.catalog(std::move(files));
  };
  Catalog first, bad, second;
  first.files = {entry("a.txt"), entry("b.txt")};
  for (std::size_t i = 0; i <= kMaxCatalogFiles; ++i) bad.files.push_back(entry("f" + std::to_string(i)));
  second.files = {entry("b.txt"), entry("c.txt")};

  auto result = rt.block_on([&]() -> asio::awaitable<std::expected<void, std::string>> {
    test::ScriptedReceiver receiver(co_await asio::this_coro::executor, *pair, dir, [&](ReceiverSessionInputs& in) {
      in.hooks = hooks;
      in.progress = progress;
    });
    auto control = co_await pair->dialer->open_bi();
    EXPECT_TRUE(control);
    if (!control) co_return std::unexpected(std::string("no control stream"));
    for (const Catalog* c : {&first, &bad, &second}) {
      auto written = co_await transport::write_ctrl_frame(*control->writer, static_cast<std::uint8_t>(MessageKind::Catalog),
                                                          body_bytes(write_catalog(*c)));
      EXPECT_TRUE(written);
    }
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(view->mutex);
        if (view->rows.size() == 2 && view->rows[1].name == "c.txt") break;
      }
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
    }
    receiver.requests().reset();  // the front end lets go
    (void)co_await control->writer->finish();
    co_return co_await receiver.finish();
  }());
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"a.txt", "b.txt"}, {"b.txt", "c.txt"}}));
  ASSERT_EQ(view->rows.size(), 2u);
  EXPECT_EQ(view->rows[0].name, "b.txt");
  pair->reset();
}

// A real transfer of a folder with one name in two subfolders: each row ends Saved with the rate
// of its own file, and the update task's "fileReady" records carry each file's size.
TEST(ReceiveView, ASessionMarksEachStoredFileSavedWithItsRate) {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  auto pair = test::make_pair(rt, test::LinkKind::Quic);
  ASSERT_TRUE(pair) << pair.error();
  auto src = test::fresh_dir("receive-view-src") / "pics";
  test::write_file(src / "one" / "x.bin", 3u << 20, 0);
  test::write_file(src / "two" / "x.bin", 1u << 20, 1);
  auto dst = test::fresh_dir("receive-view-dst");

  auto view = std::make_shared<ReceiveViewState>();
  std::atomic<int> repaints{0};
  struct Saved {
    std::string path;
    double rate;
  };
  auto saved = std::make_shared<std::vector<Saved>>();
  test::TransferSetup setup(src, dst);
  setup.observers = [view, saved, &repaints](const TransferProgressPtr& progress) {
    auto rows = receive_view_observers(view, progress, [&repaints] { ++repaints; });
    ReceiverObservers o;
    o.catalog = [view, rows](std::vector<FileManifest> files) {
      rows.catalog(std::move(files));
      std::lock_guard lock(view->mutex);
      for (auto& r : view->rows) r.state = S::Downloading;  // the user asked for every file
    };
    o.file_saved = [rows, saved, progress](std::string_view final_path) {
      const double us = static_cast<double>(progress->last_file_us.load());
      saved->push_back({std::string(final_path), us == 0 ? 0.0 : static_cast<double>(progress->last_file_bytes.load()) * 1e6 / us});
      rows.file_saved(final_path);
    };
    return o;
  };
  auto out = test::run_transfer(rt, *pair, setup);
  ASSERT_TRUE(out.receiver) << out.receiver.error();
  ASSERT_TRUE(out.sender) << out.sender.error();
  EXPECT_EQ(out.ready_bytes, (std::vector<std::uint64_t>{3u << 20, 1u << 20}));

  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0].path, (dst / "pics" / "one" / "x.bin").string());
  EXPECT_EQ((*saved)[1].path, (dst / "pics" / "two" / "x.bin").string());
  std::lock_guard lock(view->mutex);
  ASSERT_EQ(view->rows.size(), 2u);
  EXPECT_EQ(view->rows[0].rel_path, "pics/one/x.bin");
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(view->rows[i].state, S::Saved) << i;
    EXPECT_DOUBLE_EQ(view->rows[i].avg_rate, (*saved)[i].rate) << i;
  }
  EXPECT_EQ(repaints.load(), 3);  // one catalog, two files
  pair->reset();
}

}  // namespace
}  // namespace nilvo::agent
