// The desktop cloud tab in a real window under Xvfb against `nilvod --embed-signal` (objects in
// a local folder, accounting in a PostgreSQL temp cluster, sign-in through the OpenID fixture),
// driven through the per-frame trace and xdotool, read back with `nilvo cloud` of the same
// account: the status lines, an upload, the overwrite question on the second one, and downloads
// over a file that is there with Keep both, Replace and Cancel.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/signed_in_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::testing::GuiRun;
using nlohmann::json;

constexpr std::uint64_t kMiB = 1024 * 1024;

using gui::testing::has_prefix_item;
using gui::testing::item_of;
// The "•••" button on the row whose name label is `label`.
const json* row_menu_of(const json& frame, const std::string& label) {
  const json* name = item_of(frame, "label", label);
  if (name == nullptr) return nullptr;
  const double y = ((*name)["rect"][1].get<double>() + (*name)["rect"][3].get<double>()) / 2;
  for (const auto& item : frame["items"]) {
    if (item["kind"] == "button" && item["text"] == "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" &&
        item["rect"][1].get<double>() <= y && y <= item["rect"][3].get<double>())
      return &item;
  }
  return nullptr;
}

std::string last_texts(GuiRun& run) { return gui::testing::frame_texts(run); }

class GuiCloud : public SignedInWindowHub {
 protected:
  Run cloud(std::vector<std::string> args) {
    args.insert(args.begin(), {"cloud", "--signal", hub_url_});
    return nilvo("alice", std::move(args));
  }

  // Clicks the item of the last frame that has it; false when none has.
  // A window that just opened may still move on its next frames: the click goes where the
  // newest frame drew the item.
  bool click(GuiRun& run, const std::string& kind, const std::string& text) {
    if (!run.wait_frame(has(kind, text), 30s)) return false;
    std::this_thread::sleep_for(500ms);
    const auto frames = run.frames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (const json* item = item_of(*it, kind, text)) return gui::testing::click_item(xvfb_->display(), window_, *item);
    }
    return false;
  }
  // Waits for a label that starts with `prefix` (a notice or an error). The tag claim, which
  // asks once the signed-in profile has loaded, is answered "Later" on the way.
  // The index of the first frame after the first `from` that satisfies `pred`.
  static std::optional<std::size_t> wait_after(GuiRun& run, std::size_t from, const std::function<bool(const json&)>& pred,
                                               std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      const auto frames = run.frames();
      for (std::size_t i = from; i < frames.size(); ++i) {
        if (pred(frames[i])) return i;
      }
      std::this_thread::sleep_for(300ms);
    }
    return std::nullopt;
  }
  // Only frames after the first `from` count.
  bool wait_label(GuiRun& run, const std::string& prefix, std::chrono::seconds within = 120s, std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      const auto frames = run.frames();
      if (frames.size() > from) {
        const json& last = frames.back();
        if (has_prefix_item(last, "label", prefix)) return true;
        if (const json* later = item_of(last, "button", "Later")) {
          (void)gui::testing::click_item(xvfb_->display(), window_, *later);
        } else if (const json* cloud = item_of(last, "nav", "nCloud")) {
          // The profile's load showed another page: back to the cloud tab.
          (void)gui::testing::click_item(xvfb_->display(), window_, *cloud);
        }
      }
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }
  // Answers the dialog `title` with `button`, again while the dialog stays (a click that lands
  // while the window is still settling is not taken). The index of the first frame without it.
  std::optional<std::size_t> answer(GuiRun& run, const std::string& title, const std::string& button) {
    if (!run.wait_frame(has("dialog", title), 60s)) return std::nullopt;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::size_t before = run.frames().size();
      if (!click(run, "button", button)) return std::nullopt;
      if (auto gone = wait_after(run, before, [&](const json& f) { return !has("dialog", title)(f); }, 3s)) return gone;
    }
    return std::nullopt;
  }
  // Downloads big.bin from its row menu (again when the menu did not open or the click was not
  // taken): true once the conflict question or the job shows.
  bool download_big(GuiRun& run) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto frame = run.wait_frame([](const json& f) { return row_menu_of(f, "\xE2\x96\xA1 big.bin") != nullptr; }, 30s);
      if (!frame) return false;
      const std::size_t before = run.frames().size();
      std::this_thread::sleep_for(300ms);
      if (!gui::testing::click_item(xvfb_->display(), window_, *row_menu_of(run.frames().back(), "\xE2\x96\xA1 big.bin"))) {
        continue;
      }
      if (!wait_after(run, before, has("menu", "\xE2\xAC\x87 Download"), 3s)) continue;
      const std::size_t opened = run.frames().size();
      if (!click(run, "menu", "\xE2\xAC\x87 Download")) continue;
      if (wait_after(run, opened, [](const json& f) {
            return has("dialog", "An item already exists")(f) || has_prefix_item(f, "label", "\xE2\xAC\x87 Downloading");
          }, 5s)) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(GuiCloud, StatusUploadOverwriteAndDownloadConflicts) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  start_hub(cluster.url());
  ASSERT_TRUE(hub_);
  login("alice");
  for (auto [key, value] : {std::pair{"security_profile", "standard"}, std::pair{"show_start_page", "false"},
                           std::pair{"tag_enabled", "false"}}) {
    auto set = nilvo("alice", {"config", "set", key, value});
    ASSERT_EQ(set.status, 0) << set.err;
  }

  const std::string big = random_bytes(64 * kMiB, 61);
  write_file(dir_ / "in" / "big.bin", big);
  const fs::path picks = dir_ / "picks.txt";
  write_file(picks, (dir_ / "in" / "big.bin").string() + "\n");
  const fs::path picker = dir_ / "picker.sh";
  write_file(picker, "#!/bin/sh\ncat '" + picks.string() + "'\n");
  fs::permissions(picker, fs::perms::owner_all);

  GuiRun run = alice_window({{"NILVO_CLOUD_URL", storage_url_}, {"NILVO_PICKER_CMD", picker.string()}});
  ASSERT_NO_FATAL_FAILURE(find_window(run));

  ASSERT_TRUE(click(run, "nav", "nCloud"));
  ASSERT_TRUE(wait_label(run, "Plan: ", 60s)) << last_texts(run) << run.child().err();
  (void)run.screenshot("gui_cloud_status");

  // An upload into the root, read back byte for byte.
  ASSERT_TRUE(click(run, "button", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"));
  ASSERT_TRUE(wait_label(run, "Uploaded big.bin")) << run.child().err();
  ASSERT_EQ(cloud({"down", "big.bin", "--to", (dir_ / "got").string()}).status, 0);
  EXPECT_TRUE(read_file(dir_ / "got" / "big.bin") == big);

  // The second upload asks first.
  ASSERT_TRUE(click(run, "button", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"));
  ASSERT_TRUE(run.wait_frame(has("dialog", "Overwrite existing files?"), 60s)) << last_texts(run);
  (void)run.screenshot("gui_cloud_overwrite");
  // Once answered, the notice goes until the new upload is done.
  const auto answered = answer(run, "Overwrite existing files?", "Overwrite");
  ASSERT_TRUE(answered) << last_texts(run);
  ASSERT_TRUE(wait_label(run, "Uploaded big.bin", 120s, *answered)) << last_texts(run);
  (void)run.screenshot("gui_cloud_uploaded");

  // A file of that name in the download folder: Keep both saves beside it, Replace replaces it,
  // Cancel leaves everything as it was.
  const fs::path downloads = dir_ / "gui-home" / "Downloads";
  write_file(downloads / "big.bin", "mine");
  ASSERT_TRUE(download_big(run)) << last_texts(run);
  auto kept = answer(run, "An item already exists", "Keep both");
  ASSERT_TRUE(kept) << last_texts(run);
  ASSERT_TRUE(wait_label(run, "Saved big.bin", 120s, *kept)) << last_texts(run);
  EXPECT_EQ(read_file(downloads / "big.bin"), "mine");
  EXPECT_TRUE(read_file(downloads / "big (1).bin") == big);

  ASSERT_TRUE(download_big(run)) << last_texts(run);
  ASSERT_TRUE(answer(run, "An item already exists", "Cancel")) << last_texts(run);
  EXPECT_EQ(read_file(downloads / "big.bin"), "mine");

  ASSERT_TRUE(download_big(run)) << last_texts(run);
  (void)run.screenshot("gui_cloud_conflict");
  ASSERT_TRUE(answer(run, "An item already exists", "Replace it")) << last_texts(run);
  ASSERT_TRUE(wait_until([&] { return read_file(downloads / "big.bin") == big; }, 120s)) << last_texts(run);
  EXPECT_FALSE(fs::exists(downloads / "big (2).bin"));
  for (const auto& e : fs::directory_iterator(downloads)) {
    EXPECT_EQ(e.path().filename().string().find(".nilvo-part"), std::string::npos) << e.path();
  }
  (void)run.screenshot("gui_cloud_done");
  EXPECT_TRUE(run.terminate());
}

}  // namespace
}  // namespace nilvo::e2e
