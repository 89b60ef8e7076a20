// The desktop cloud tab in a real window under Xvfb against `nilvod --embed-signal` (objects in
// a local folder, accounting in a PostgreSQL temp cluster, sign-in through the OpenID fixture),
// driven through the per-frame trace and xdotool, read back with `nilvo cloud` of the same
// account: the status bar's transport line, an upload, the overwrite question on the second one,
// downloads over a file that is there with Keep both, Replace and Cancel, and a download into the
// folder chosen in the "Save to:" row.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_cloud_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::e2e {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST_F(GuiCloud, StatusUploadOverwriteAndDownloadConflicts) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_signed_in(cluster.url()));
  const std::string big = random_bytes(64 * kMiB, 61);
  write_file(dir_ / "in" / "big.bin", big);
  pick({dir_ / "in" / "big.bin"});
  ASSERT_NO_FATAL_FAILURE(open_window());
  GuiRun& run = *run_;
  (void)run.screenshot("gui_cloud_status");

  // An upload into the root, read back byte for byte.
  ASSERT_TRUE(click("button", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"));
  ASSERT_TRUE(wait_label("Uploaded big.bin")) << run.child().err();
  // The status bar names the cloud's transport while the tab is in view, not on the activity page.
  ASSERT_TRUE(run.wait_frame(has("status", "Transport: HTTP \xC2\xB7 HTTP/1.1 [http1]"), 30s)) << last_texts(run);
  (void)run.screenshot("gui_cloud_status_bar_transport");
  const std::string transport = "Transport: HTTP \xC2\xB7 HTTP/1.1 [http1]";
  ASSERT_TRUE(click_until("nav", "Activity", shown(has("label", "Activity"))));
  ASSERT_TRUE(run.wait_frame([&](const json& f) { return has("status", "\xE2\x80\x94")(f) && !has("status", transport)(f); },
                             30s))
      << last_texts(run);
  ASSERT_TRUE(click("nav", "nCloud"));
  ASSERT_TRUE(run.wait_frame(has("status", "Transport: HTTP \xC2\xB7 HTTP/1.1 [http1]"), 30s)) << last_texts(run);
  ASSERT_EQ(cloud({"down", "big.bin", "--to", (dir_ / "got").string()}).status, 0);
  EXPECT_TRUE(read_file(dir_ / "got" / "big.bin") == big);

  // The second upload asks first.
  ASSERT_TRUE(click("button", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"));
  ASSERT_TRUE(run.wait_frame(has("dialog", "Overwrite existing files?"), 60s)) << last_texts(run);
  (void)run.screenshot("gui_cloud_overwrite");
  // Once answered, the notice goes until the new upload is done.
  const auto answered = answer("Overwrite existing files?", "Overwrite");
  ASSERT_TRUE(answered) << last_texts(run);
  ASSERT_TRUE(wait_label("Uploaded big.bin", 120s, *answered)) << last_texts(run);
  (void)run.screenshot("gui_cloud_uploaded");

  // A file of that name in the download folder: Keep both saves beside it, Replace replaces it,
  // Cancel leaves everything as it was.
  const fs::path downloads = this->downloads();
  write_file(downloads / "big.bin", "mine");
  ASSERT_TRUE(download("big.bin")) << last_texts(run);
  auto kept = answer("An item already exists", "Keep both");
  ASSERT_TRUE(kept) << last_texts(run);
  ASSERT_TRUE(wait_label("Saved big.bin", 120s, *kept)) << last_texts(run);
  EXPECT_EQ(read_file(downloads / "big.bin"), "mine");
  EXPECT_TRUE(read_file(downloads / "big (1).bin") == big);

  ASSERT_TRUE(download("big.bin")) << last_texts(run);
  ASSERT_TRUE(answer("An item already exists", "Cancel")) << last_texts(run);
  EXPECT_EQ(read_file(downloads / "big.bin"), "mine");

  ASSERT_TRUE(download("big.bin")) << last_texts(run);
  (void)run.screenshot("gui_cloud_conflict");
  ASSERT_TRUE(answer("An item already exists", "Replace it")) << last_texts(run);
  ASSERT_TRUE(wait_until([&] { return read_file(downloads / "big.bin") == big; }, 120s)) << last_texts(run);
  EXPECT_FALSE(fs::exists(downloads / "big (2).bin"));
  for (const auto& e : fs::directory_iterator(downloads)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".partial") || name.ends_with(".backup")) << e.path();
  }
  (void)run.screenshot("gui_cloud_done");

  // "Save to:" with its folder dialog: the next download lands in the folder chosen there, which
  // the profile keeps.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  pick({elsewhere});
  ASSERT_TRUE(click("button", "cloud-save-to.choose"));
  const std::size_t before = frame_count();
  ASSERT_TRUE(download("big.bin")) << last_texts(run);
  ASSERT_TRUE(wait_label("Saved big.bin \xE2\x86\x92 " + (elsewhere / "big.bin").string(), 120s, before)) << last_texts(run);
  EXPECT_TRUE(read_file(elsewhere / "big.bin") == big);
  // The profile keeps it (as `nilvo config` of the profile reads it).
  const auto saved_dir = [&] {
    const auto got = nilvo("alice", {"config", "get", "cloud_dest_dir"});
    return got.out + got.err;
  };
  EXPECT_TRUE(wait_until([&] { return saved_dir().find(elsewhere.string()) != std::string::npos; }, 30s)) << saved_dir();
  EXPECT_TRUE(run.terminate());
}

}  // namespace
}  // namespace nilvo::e2e
