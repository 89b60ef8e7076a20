// The send list builder: the walk and the hashing run on the runtime, not in the frame; the
// notices in the desktop's words (failures, skipped entries with the "more" count, the plan's
// limit); the regular files' pairs; clearing the list.
#include "gui/transfer/send_list_builder.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/eventually.hpp"

#include <filesystem>
#include <fstream>

namespace nilvo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SendListBuilder, NoticesInTheDesktopsWords) {
  agent::SendListAddition added;
  added.paths.push_back({"/home/u/missing", std::string("No such file or directory"), {}});
  added.paths.push_back({"/home/u/photos", std::nullopt, {"photos/a (symlink)", "photos/b (symlink)", "photos/c (path too long)"}});
  added.paths.push_back({"/home/u/two", std::nullopt, {"two/x (symlink)"}});
  added.paths.push_back({"/home/u/clean", std::nullopt, {}});
  added.oversize.push_back({"big.iso", 3000});
  added.plan = signal::PlanCell{"Free", 2000};
  const auto notices = send_list_notices(added);
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0], "Couldn't add /home/u/missing: No such file or directory");
  EXPECT_EQ(notices[1], "photos: 3 item(s) skipped (photos/a (symlink), photos/b (symlink), \u2026+1 more)");
  EXPECT_EQ(notices[2], "two: 1 item(s) skipped (two/x (symlink))");
  EXPECT_EQ(notices[3].rfind("big.iso (", 0), 0u) << notices[3];
  EXPECT_NE(notices[3].find("exceeds your Free plan limit"), std::string::npos) << notices[3];
}

struct Builder : ::testing::Test {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  fs::path dir = fs::temp_directory_path() / ("nilvo_gui_sendlist_" + std::to_string(::getpid()));
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2});

  void SetUp() override {
    fs::create_directories(dir / "tree" / "sub");
    fs::create_directories(dir / "tree" / "empty");
    std::ofstream(dir / "tree" / "a.txt") << "alpha";
    std::ofstream(dir / "tree" / "sub" / "b.txt") << "beta";
    fs::create_symlink(dir / "tree" / "a.txt", dir / "tree" / "link");
    std::ofstream(dir / "one.txt") << "one";
    rt->start();
    app.services.runtime = rt;
  }
  void TearDown() override {
    clear_send_list(app);
    app.services.runtime.reset();
    rt->stop();
    rt->join();
    fs::remove_all(dir);
  }
  // Runs the frame's step until the jobs ended and their news is in.
  void settle() {
    ASSERT_TRUE(testkit::eventually([&] {
      FrameOutput out;
      FrameInput in = h.base_input();
      Frame frame{in, out};
      send_list_step(app, frame);
      for (const auto& job : app.send_list_jobs) {
        if (!job.is_finished()) return false;
      }
      return true;
    }, 10s));
    FrameOutput out;
    FrameInput in = h.base_input();
    Frame frame{in, out};
    send_list_step(app, frame);
  }
};

// Paths handed to the frame go to a job; a folder with a link gives its notice and loses nothing
// else; a missing path fails alone; every file ends hashed; the same file twice is two entries.
TEST_F(Builder, WalksAndHashesOffTheFrame) {
  app.pending_send_paths = {(dir / "tree").string(), (dir / "nothing").string(), (dir / "one.txt").string(),
                            (dir / "one.txt").string()};
  settle();
  EXPECT_TRUE(app.pending_send_paths.empty());
  EXPECT_EQ(app.send_list_paths.size(), 4u) << "the paths handed over, for the trace";
  const auto files = agent::catalog_file_list(*app.send_list);
  EXPECT_EQ(files.size(), 4u) << "a.txt, sub/b.txt and one.txt twice";
  EXPECT_EQ(app.send_files.size(), 4u);
  ASSERT_GE(app.notice_list.size(), 2u);
  bool skipped = false, failed = false;
  for (const auto& n : app.notice_list) {
    skipped = skipped || (n.rfind("tree: 1 item(s) skipped (", 0) == 0 && n.find("symlink") != std::string::npos);
    failed = failed || n.rfind("Couldn't add " + (dir / "nothing").string() + ": ", 0) == 0;
  }
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(failed);
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(app.send_list->entries_mutex);
    for (const auto& e : app.send_list->entries) {
      if (std::holds_alternative<agent::PendingEntry>(e)) return false;
    }
    return true;
  }, 10s)) << "every entry is hashed";
  clear_send_list(app);
  EXPECT_TRUE(agent::catalog_file_list(*app.send_list).empty());
  EXPECT_TRUE(app.send_files.empty());
  EXPECT_TRUE(app.send_list_paths.empty());
}

}  // namespace
}  // namespace nilvo::gui
