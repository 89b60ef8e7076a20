// The send list panel: the size-limit line by hub limit and plan, the rows as shown, the
// compression switch's codec, and the requests carried out (dialogs through the platform on the
// blocking pool, Clear, one entry removed).
#include "gui/views/transfer/send_list_panel.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/app/tests/support/running_runtime.hpp"
#include "gui/app/picker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace nilvo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SendListPanel, SizeLimitLine) {
  // A limit from the hub goes before the plan: with a hub cell of 0 even the free plan has no
  // line, and the premium cell shows its own 1048576 bytes. The plan's text decides only when
  // there is no cell.
  struct Case {
    std::optional<signal::PlanCell> hub;
    std::optional<std::string> plan;
    std::optional<std::string> want;
  } const cases[] = {
      {std::nullopt, "free", std::string(kFreePlanLimit)},
      {std::nullopt, "", std::string(kFreePlanLimit)},     // no plan text reads as free
      {std::nullopt, "premium", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},          // not signed in
      {signal::PlanCell{"free", 0}, "free", std::nullopt},  // a hub limit of 0: none
      {signal::PlanCell{"premium", 1 << 20}, "premium", format_size(1 << 20)},
  };
  for (const auto& c : cases) EXPECT_EQ(size_limit_text(c.hub, c.plan), c.want) << c.plan.value_or("-");
}

TEST(SendListPanel, ModelOfTheRows) {
  auto empty = send_list_model({}, 280, false, 0, std::nullopt);
  EXPECT_TRUE(empty.drop_zone);
  EXPECT_EQ(empty.zone_width, kDropZoneMinWidth) << "a narrow form still gets a 360-point zone";
  EXPECT_FALSE(empty.limit_line);

  // The last two values of an entry are the hashing estimate and whether hashing still runs: b.jpg
  // has 5400 to show, c.bin hashes with an estimate of 0. The second value is the path inside an
  // added folder, empty for a file added alone.
  std::vector<agent::CatalogFileInfo> entries = {
      {"a.txt", "", 1, 10, 0, false},
      {"b.jpg", "photos/2024/b.jpg", 2, 2048, 5400, true},
      {"c.bin", "", 3, 0, 0, true},
  };
  const auto m = send_list_model(entries, 500, true, 2, std::string("500 MB"));
  EXPECT_FALSE(m.drop_zone);
  EXPECT_EQ(m.zone_width, 500);
  EXPECT_EQ(m.file_count, fill_placeholder(tr("host.file_count"), "{n}", "3"));
  EXPECT_EQ(m.limit_line, fill_placeholder(tr("host.max_file_size"), "{limit}", "500 MB"));
  ASSERT_EQ(m.rows.size(), 3u);
  // Without a folder path the hover text falls back to the name.
  EXPECT_EQ(m.rows[0].hover, "a.txt");
  EXPECT_FALSE(m.rows[0].prefix);
  EXPECT_EQ(m.rows[1].hover, "photos/2024/b.jpg");
  ASSERT_TRUE(m.rows[1].prefix);
  // The prefix runs up to and including the last slash.
  EXPECT_EQ(m.rows[1].prefix->text, "photos/2024/");
  EXPECT_EQ(m.rows[1].hashing, tr("host.hashing") + format_eta_suffix(5400));
  EXPECT_EQ(m.rows[2].hashing, tr("host.hashing")) << "no estimate yet: the text alone";
  EXPECT_TRUE(m.compress_on);
  // rfind with position 0 tests the beginning only, so the tip may go on after this text.
  EXPECT_EQ(m.compress_tip.rfind(tr("settings.applies_next_transfer"), 0), 0u) << "while busy";
  EXPECT_EQ(send_list_model({}, 500, false, 0, std::nullopt).compress_tip, tr("settings.compress_tip"));
}

TEST(SendListPanel, CompressionComesBackWithTheLastCodec) {
  EXPECT_EQ(flipped_codec(true, 1), 1);  // zstd after a profile load
  EXPECT_EQ(flipped_codec(true, 2), 2);  // lz4 when the settings named it
  EXPECT_EQ(flipped_codec(false, 2), 0);
  // Codec 0 is the switch turned off. With 0 as the last codec as well there is nothing to return
  // to, so turning on picks 1.
  EXPECT_EQ(flipped_codec(true, 0), 1);
}

using testing::RunningRuntime;

// The runtime is declared before the app and is therefore destroyed after it.
struct SendListRequestsTest : ::testing::Test {
  RunningRuntime runtime;
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  testkit::ScratchDir dir{"gui-send-list"};
  // Each file holds its own name as content, so its size in bytes is the length of the name. The
  // temporary stream closes the file before the path is returned.
  std::string file(const std::string& name) {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << name;
    return p.string();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : agent::catalog_file_list(*app.send_list)) out.push_back(e.name);
    return out;
  }
  // Runs frames until `done` or two seconds passed.
  template <class Pred>
  bool until(Pred done) {
    // 200 rounds of 10 ms make the two seconds. The predicate is asked once more after the loop,
    // so it has to stay true once it is.
    for (int i = 0; i < 200 && !done(); ++i) {
      take_pick(app);
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
};

TEST_F(SendListRequestsTest, DeleteKeepsTheOthersInOrderAndClearEmptiesAll) {
  for (const char* n : {"one", "two", "three"}) ASSERT_TRUE(agent::build_catalog(*app.send_list, file(n)).has_value());
  // Entries are removed by id, not by position: once "two" is gone, position 1 is "three", yet the
  // repeated request finds nothing.
  const auto second = agent::catalog_file_list(*app.send_list)[1].id;
  SendListRequests remove;
  remove.remove = second;
  apply_send_list_requests(app, remove);
  EXPECT_EQ(names(), (std::vector<std::string>{"one", "three"}));
  apply_send_list_requests(app, remove);  // already gone: nothing happens
  EXPECT_EQ(names().size(), 2u);
  // Subscribed after the removals, so the change seen below comes from Clear.
  const auto seen = app.send_list->subscribe();
  SendListRequests clear;
  clear.clear = true;
  apply_send_list_requests(app, clear);
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(seen.has_changed()) << "a running send is told";
}

// A folder that holds only empty folders: they are what the next send takes along, so the page
// lists them (no drop zone) with a × each; × takes one out, and the zone comes back. A name too
// long for its row ends in "…" with its size still beside it.
TEST_F(SendListRequestsTest, EmptyFoldersAreRowsAndLongNamesEndInAnEllipsis) {
  // The folder b holds c and so is not empty itself: the rows are a and c.
  fs::create_directories(dir.path() / "tree" / "a");
  fs::create_directories(dir.path() / "tree" / "b" / "c");
  ASSERT_TRUE(agent::build_catalog(*app.send_list, (dir.path() / "tree").string()).has_value());
  app.selected_tab = Page::Send;
  app.overlay_start = false;
  h.frame();
  h.frame();
  EXPECT_EQ(testing::traced(app, "zone", tr("host.drop_hint")), nullptr) << "the list looks empty";
  ASSERT_NE(testing::traced(app, "label", "a/"), nullptr);
  ASSERT_NE(testing::traced(app, "label", "c/"), nullptr);
  EXPECT_NE(testing::traced(app, "label", tr("host.empty_folder")), nullptr);
  // A row shows only the last part, such as c/, but the request needs the whole path from the
  // added folder down.
  for (const char* gone : {"tree/a", "tree/b/c"}) {
    SendListRequests remove;
    remove.remove_dir = gone;
    apply_send_list_requests(app, remove);
  }
  EXPECT_TRUE(agent::empty_dirs_snapshot(*app.send_list).empty());
  h.frame();
  EXPECT_NE(testing::traced(app, "zone", tr("host.drop_hint")), nullptr);

  // The name has 60 + 6 + 180 + 4 = 250 bytes, still under the 255 that common file systems allow.
  // The 6 bytes in the middle are two characters of three bytes each.
  const std::string name = std::string(60, 'x') + "\xE6\x97\xA5\xE6\x9C\xAC" + std::string(180, 'y') + ".txt";
  ASSERT_TRUE(agent::build_catalog(*app.send_list, file(name)).has_value());
  h.frame();
  h.frame();
  const toolkit::TraceItem* shown = nullptr;
  for (const auto& it : app.toolkit.trace) {
    if (it.kind == "label" && it.text.starts_with("xxxx")) shown = &it;
  }
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->text.ends_with("\xE2\x80\xA6")) << shown->text;
  EXPECT_LT(shown->text.size(), name.size());
  // file() wrote the name into the file, so the size label is that of 250 bytes.
  const auto* size = testing::traced(app, "label", format_size(static_cast<std::int64_t>(name.size())));
  ASSERT_NE(size, nullptr) << "the size went out of sight";
  EXPECT_LE(size->max.x, ImGui::GetIO().DisplaySize.x);
}

TEST_F(SendListRequestsTest, DialogsRunOnThePoolAndTheirAnswerJoinsTheList) {
  app.services.runtime = runtime.rt;
  const std::string a = file("a.txt"), b = file("b.txt");
  // Answers are used up in this order, one for each dialog that really opens.
  h.platform->picks.push_back(std::vector<std::string>{a, b});
  h.platform->picks.push_back(std::vector<std::string>{});  // the folder dialog cancelled
  h.platform->picks.push_back(std::unexpected(std::string("no native file dialog available")));
  SendListRequests both;
  // Both are asked for in one request, but only the file dialog opens. The empty answer stays
  // queued and goes to the SendFolder pick further down, the error to the OutDir pick after it.
  both.add_files = both.add_folder = true;
  apply_send_list_requests(app, both);
  ASSERT_TRUE(until([&] { return names().size() == 2; }));
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt"}));
  ASSERT_TRUE(until([&] { return !picking(app); }));
  // One dialog at a time: the folder dialog was refused while the file dialog was open.
  EXPECT_EQ(h.platform->picks_asked, (std::vector<bool>{false}));

  ASSERT_TRUE(start_pick(app, PickFor::SendFolder));
  ASSERT_TRUE(until([&] { return !picking(app); }));
  take_pick(app);
  EXPECT_EQ(names().size(), 2u) << "a cancelled dialog changes nothing";
  ASSERT_TRUE(start_pick(app, PickFor::OutDir));
  ASSERT_TRUE(until([&] { return !picking(app); }));
  // The failed dialog's error text reaches the user as a notice when the answer is taken.
  take_pick(app);
  ASSERT_FALSE(app.notice_list.empty());
  EXPECT_EQ(app.notice_list.back(), "no native file dialog available");
}

TEST_F(SendListRequestsTest, TheChosenFolderReplacesWhatWasTyped) {
  app.services.runtime = runtime.rt;
  app.settings.out_dir = "/half/typ";
  h.platform->picks.push_back(std::vector<std::string>{});
  ASSERT_TRUE(start_pick(app, PickFor::OutDir));
  ASSERT_TRUE(until([&] { return !picking(app); }));
  take_pick(app);
  EXPECT_EQ(app.settings.out_dir, "/half/typ") << "cancelled: the typed text stays";
  h.platform->picks.push_back(std::vector<std::string>{dir.path().string()});
  ASSERT_TRUE(start_pick(app, PickFor::OutDir));
  ASSERT_TRUE(until([&] { return !picking(app); }));
  take_pick(app);
  EXPECT_EQ(app.settings.out_dir, dir.path().string());
  EXPECT_EQ(h.platform->picks_asked, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace nilvo::gui
