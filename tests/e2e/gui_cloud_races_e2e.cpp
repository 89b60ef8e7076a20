// The cloud tab's answers that come late, in a real window whose cloud requests pass a relay
// that holds chosen requests (tests/e2e/holding_proxy.hpp): a running download on the activity
// page with its Cancel; a folder's listing answered after the user left the folder is not shown;
// a file that appears at the destination while a download runs is still there afterwards, and
// nothing else is left in the download folder; a folder download that fails halfway (a file of
// it deleted from the cloud while its turn waits) leaves the folder it was to replace as it was,
// and a folder download cancelled while it runs leaves nothing behind.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_cloud_fixture.hpp"
#include "tests/e2e/holding_proxy.hpp"

#include <gtest/gtest.h>

#include <set>

namespace nilvo::e2e {
namespace {

int port_of(const std::string& http_base) { return std::stoi(http_base.substr(http_base.rfind(':') + 1)); }

// The names in a local folder.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(GuiCloud, LateAnswersActivityCancelAndAFileThatAppearsDuringADownload) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_signed_in(cluster.url()));
  const std::string big = random_bytes(8 * 1024 * 1024, 612);
  write_file(dir_ / "in" / "big.bin", big);
  write_file(dir_ / "in" / "in-slow.txt", "slow\n");
  ASSERT_EQ(cloud({"up", (dir_ / "in" / "big.bin").string()}).status, 0);
  ASSERT_EQ(cloud({"mkdir", "slow"}).status, 0);
  ASSERT_EQ(cloud({"up", (dir_ / "in" / "in-slow.txt").string(), "/slow/"}).status, 0);
  HoldingProxy proxy(port_of(http_base_));
  ASSERT_NO_FATAL_FAILURE(open_window("http://127.0.0.1:" + std::to_string(proxy.port()) + "/storage"));
  GuiRun& run = *run_;
  ASSERT_TRUE(run.wait_frame(has("label", kFileRow + "big.bin"), 30s)) << last_texts(run);

  // A download whose data is held (every request for it) runs on: the activity page shows it
  // under the cloud's card.
  const std::string file_request = "/file?path=big.bin";
  const std::string job = "\xE2\xAC\x87 Downloading big.bin";
  proxy.hold(file_request, 100);
  ASSERT_TRUE(download("big.bin")) << last_texts(run);
  ASSERT_TRUE(wait_until([&] { return proxy.waiting(file_request) >= 1; }, 20s));
  ASSERT_TRUE(click_until("nav", "Activity", shown(has("label", "Activity"))));
  ASSERT_TRUE(run.wait_frame([&](const json& f) { return has("label", "nCloud")(f) && has("label", job)(f); }, 20s))
      << last_texts(run);
  (void)run.screenshot("gui_cloud_activity");
  ASSERT_TRUE(click("nav", "nCloud"));
  ASSERT_TRUE(run.wait_frame(has("button", kFolderRow + "slow"), 20s)) << last_texts(run);

  // Into "slow", whose listing is held; the job's Cancel lists the folder again and that answer
  // shows; back in the root, the held answer comes and is dropped.
  const std::string slow_listing = "/list?path=slow";
  proxy.hold(slow_listing);
  ASSERT_TRUE(click_until("button", kFolderRow + "slow", [&] { return proxy.waiting(slow_listing) == 1; }))
      << last_texts(run);
  std::size_t before = frame_count();
  ASSERT_TRUE(click("button", "Cancel"));
  ASSERT_TRUE(wait_label("Transfer canceled", 20s, before)) << last_texts(run);
  ASSERT_TRUE(run.wait_frame(has("label", kFileRow + "in-slow.txt"), 20s)) << last_texts(run);
  ASSERT_TRUE(click_until("button", "Cloud", shown(has("label", kFileRow + "big.bin")))) << last_texts(run);
  before = frame_count();
  proxy.release(slow_listing);
  std::this_thread::sleep_for(3s);
  const auto frames = run.frames();
  ASSERT_GT(frames.size(), before);
  for (std::size_t i = before; i < frames.size(); ++i) {
    EXPECT_FALSE(has("label", kFileRow + "in-slow.txt")(frames[i])) << "frame " << i;
  }
  EXPECT_TRUE(has("label", kFileRow + "big.bin")(frames.back())) << last_texts(run);
  (void)run.screenshot("gui_cloud_late_listing");
  // The cancelled download's request goes on once released; its task ends with it and frees the
  // destination it had reserved.
  proxy.release(file_request);
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(downloads() / "big.bin"));

  // A file takes the name while the download's data is held: it stays, the download says so.
  proxy.hold(file_request, 100);
  ASSERT_TRUE(download("big.bin")) << last_texts(run);
  ASSERT_TRUE(wait_until([&] { return proxy.waiting(file_request) >= 1; }, 20s)) << last_texts(run);
  write_file(downloads() / "big.bin", "mine");
  before = frame_count();
  proxy.release(file_request);
  ASSERT_TRUE(wait_label("The destination ", 60s, before)) << last_texts(run);
  (void)run.screenshot("gui_cloud_destination_race");
  EXPECT_EQ(read_file(downloads() / "big.bin"), "mine");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(downloads())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"big.bin"});
}

TEST_F(GuiCloud, AFolderDownloadThatFailsHalfwayLeavesTheDestinationAsItWas) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_signed_in(cluster.url()));
  write_file(dir_ / "in" / "a.txt", "cloud a\n");
  write_file(dir_ / "in" / "b.txt", "cloud b\n");
  ASSERT_EQ(cloud({"mkdir", "docs"}).status, 0);
  for (const char* name : {"a.txt", "b.txt"}) ASSERT_EQ(cloud({"up", (dir_ / "in" / name).string(), "/docs/"}).status, 0);
  // The folder of that name in the download folder, with a file the cloud has too and one of its own.
  const fs::path mine = downloads() / "docs";
  write_file(mine / "a.txt", "mine");
  write_file(mine / "keep.txt", "keep");
  HoldingProxy proxy(port_of(http_base_));
  ASSERT_NO_FATAL_FAILURE(open_window("http://127.0.0.1:" + std::to_string(proxy.port()) + "/storage"));
  GuiRun& run = *run_;
  ASSERT_TRUE(run.wait_frame(has("button", kFolderRow + "docs"), 30s)) << last_texts(run);

  // Replace, and the second file's turn waits: the first one has arrived, but only beside the
  // destination; then the second is deleted from the cloud and its download fails.
  const std::string second = "/file?path=docs/b.txt";
  proxy.hold(second);
  ASSERT_TRUE(row_menu(kFolderRow + "docs", "\xE2\xAC\x87 Folder", has("dialog", "An item already exists")))
      << last_texts(run);
  ASSERT_TRUE(answer("An item already exists", "Replace it")) << last_texts(run);
  ASSERT_TRUE(wait_until([&] { return proxy.waiting(second) == 1; }, 30s)) << last_texts(run);
  EXPECT_EQ(read_file(mine / "a.txt"), "mine") << "written into the destination while it ran";
  EXPECT_EQ(names_in(mine), (std::set<std::string>{"a.txt", "keep.txt"}));
  ASSERT_EQ(cloud({"rm", "docs/b.txt"}).status, 0);
  std::size_t before = frame_count();
  proxy.release(second);
  ASSERT_TRUE(wait_label("404: ", 60s, before)) << last_texts(run);
  (void)run.screenshot("gui_cloud_folder_failed");
  EXPECT_EQ(read_file(mine / "a.txt"), "mine");
  EXPECT_EQ(read_file(mine / "keep.txt"), "keep");
  EXPECT_EQ(names_in(mine), (std::set<std::string>{"a.txt", "keep.txt"}));
  EXPECT_EQ(names_in(downloads()), std::set<std::string>{"docs"}) << "a partial folder was left";
  // The banner's dismiss takes the error away.
  ASSERT_TRUE(click("button", "Dismiss"));
  ASSERT_TRUE(wait_until(shown([](const json& f) { return !has_prefix_item(f, "label", "404: "); }), 20s))
      << last_texts(run);

  // A folder download stopped while its file waits: its partial folder goes.
  const std::string first = "/file?path=docs/a.txt";
  proxy.hold(first, 100);
  ASSERT_TRUE(row_menu(kFolderRow + "docs", "\xE2\xAC\x87 Folder", has("dialog", "An item already exists")))
      << last_texts(run);
  ASSERT_TRUE(answer("An item already exists", "Keep both")) << last_texts(run);
  ASSERT_TRUE(wait_until([&] { return proxy.waiting(first) >= 1; }, 30s)) << last_texts(run);
  EXPECT_EQ(names_in(downloads()).size(), 2u) << "the partial folder beside the destination";
  before = frame_count();
  ASSERT_TRUE(click("button", "Cancel"));
  ASSERT_TRUE(wait_label("Transfer canceled", 20s, before)) << last_texts(run);
  proxy.release(first);
  EXPECT_TRUE(wait_until([&] { return names_in(downloads()) == std::set<std::string>{"docs"}; }, 20s))
      << *names_in(downloads()).rbegin();
  EXPECT_EQ(read_file(mine / "a.txt"), "mine");
}

}  // namespace
}  // namespace nilvo::e2e
