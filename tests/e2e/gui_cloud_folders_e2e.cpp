// The cloud tab's folders in a real window against the signed-in hub, read back with
// `nilvo cloud` of the same account: a folder of 300 files uploaded from the window and
// downloaded into the download folder byte for byte; a folder made, a file renamed and a folder
// deleted from the window.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_cloud_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::e2e {
namespace {

constexpr int kFiles = 300;

fs::path tree_file(int i) { return fs::path("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".txt"); }
std::string tree_bytes(int i) { return "file " + std::to_string(i) + "\n" + random_bytes(static_cast<std::size_t>(i * 37), i); }

// How many of the 300 files below `root` hold what was uploaded.
int same_files(const fs::path& root) {
  int same = 0;
  for (int i = 0; i < kFiles; ++i) same += read_file(root / tree_file(i)) == tree_bytes(i) ? 1 : 0;
  return same;
}

TEST_F(GuiCloud, AFolderOf300FilesBothWaysAndFolderOperations) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_signed_in(cluster.url()));
  for (int i = 0; i < kFiles; ++i) write_file(dir_ / "in" / "tree" / tree_file(i), tree_bytes(i));
  write_file(dir_ / "in" / "note.txt", "a note\n");
  ASSERT_EQ(cloud({"up", (dir_ / "in" / "note.txt").string()}).status, 0);
  pick({dir_ / "in" / "tree"});
  ASSERT_NO_FATAL_FAILURE(open_window());
  GuiRun& run = *run_;

  // Up from the window, read back with the command line.
  ASSERT_TRUE(click("button", "\xE2\xAC\x86 Upload folder\xE2\x80\xA6"));
  ASSERT_TRUE(wait_label("Uploaded 300 file(s) from tree/", 240s)) << last_texts(run) << run.child().err();
  auto back = cloud({"down", "tree/", "--dir", "--to", (dir_ / "back").string()});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(same_files(dir_ / "back" / "tree"), kFiles);

  // Down from the window into the download folder.
  ASSERT_TRUE(run.wait_frame(has("button", kFolderRow + "tree"), 30s)) << last_texts(run);
  std::size_t before = frame_count();
  ASSERT_TRUE(row_menu(kFolderRow + "tree", "\xE2\xAC\x87 Folder", [](const json& f) {
    return has_prefix_item(f, "label", "\xE2\xAC\x87 ") || has_prefix_item(f, "label", "Saved ");
  })) << last_texts(run);
  ASSERT_TRUE(wait_label("Saved 300 file(s) from tree/", 240s, before)) << last_texts(run);
  EXPECT_EQ(same_files(downloads() / "tree"), kFiles);
  (void)run.screenshot("gui_cloud_folder_saved");

  // A new folder ("▤", the folder symbol as drawn): the name row takes the typing, Enter makes it.
  ASSERT_TRUE(click_until("button", "\xE2\x96\xA4 New folder", shown(has("label", "New folder:")))) << last_texts(run);
  before = frame_count();
  ASSERT_TRUE(type("made", {"Return"}));
  ASSERT_TRUE(wait_label("Created folder made", 60s, before)) << last_texts(run);
  EXPECT_NE(cloud({"ls"}).out.find("made/"), std::string::npos);

  // A rename: the row's field takes the keyboard as it opens (traced while active, a frame
  // before the keys go: the toolkit drops keys of the frame a field becomes active in).
  const std::string rename_label = "Rename \xE2\x80\x9Cnote.txt\xE2\x80\x9D to:";
  ASSERT_TRUE(row_menu(kFileRow + "note.txt", "Rename", has("label", rename_label))) << last_texts(run);
  ASSERT_TRUE(run.wait_frame(has("field-active", "cloud-rename"), 30s)) << last_texts(run);
  before = frame_count();
  ASSERT_TRUE(type("", {"ctrl+a"}));
  ASSERT_TRUE(type("renamed.txt", {"Return"}));
  ASSERT_TRUE(wait_label("Renamed to renamed.txt", 60s, before)) << last_texts(run);
  const auto listed = cloud({"ls"}).out;
  EXPECT_NE(listed.find("renamed.txt"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("note.txt"), std::string::npos) << listed;
  (void)run.screenshot("gui_cloud_renamed");

  // Deleting the new folder asks first.
  const std::string title = "Delete \xE2\x80\x9Cmade\xE2\x80\x9D?";
  ASSERT_TRUE(run.wait_frame(has("button", kFolderRow + "made"), 30s)) << last_texts(run);
  ASSERT_TRUE(row_menu(kFolderRow + "made", "Delete", has("dialog", title))) << last_texts(run);
  (void)run.screenshot("gui_cloud_delete_question");
  auto gone = answer(title, "Delete");
  ASSERT_TRUE(gone) << last_texts(run);
  ASSERT_TRUE(wait_label("Deleted made", 60s, *gone)) << last_texts(run);
  const auto after = cloud({"ls"}).out;
  EXPECT_EQ(after.find("made/"), std::string::npos) << after;
  EXPECT_NE(after.find("tree/"), std::string::npos) << after;
}

// A rename onto the name of another file of the folder asks whether to replace that one file
// (the service would replace it): Cancel sends nothing and both files stay; Replace renames over
// it. In English dark and German light, each question kept as a shot.
TEST_F(GuiCloud, ARenameOntoAnotherFileAsksBeforeReplacingIt) {
  struct Look {
    const char *name, *language, *theme, *from, *to, *rename, *rename_to, *title, *overwrite, *cancel, *renamed;
  };
  const Look looks[] = {
      {"en-dark", "en", "dark", "a.txt", "b.bin", "Rename", "Rename \xE2\x80\x9C" "a.txt\xE2\x80\x9D to:",
       "Replace \xE2\x80\x9C" "b.bin\xE2\x80\x9D?", "Replace", "Cancel", "Renamed to b.bin"},
      {"de-light", "de", "light", "c.txt", "d.bin", "Umbenennen", "\xE2\x80\x9E" "c.txt\xE2\x80\x9C umbenennen in:",
       "\xE2\x80\x9E" "d.bin\xE2\x80\x9C ersetzen?", "Ersetzen", "Abbrechen", "Umbenannt in d.bin"},
  };
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_signed_in(cluster.url()));
  const std::string small = random_bytes(3000, 81);
  const std::string large = random_bytes(200000, 82);
  for (const Look& look : looks) {
    write_file(dir_ / "in" / look.from, small);
    write_file(dir_ / "in" / look.to, large);
    for (const char* name : {look.from, look.to}) ASSERT_EQ(cloud({"up", (dir_ / "in" / name).string()}).status, 0);
  }
  // What the service holds under `name` in alice's root (empty when nothing).
  const auto held = [&](const std::string& name) { return read_file(objects_dir() / "users" / "user-1" / name); };

  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    for (auto [key, value] : {std::pair{"language", look.language}, std::pair{"theme", look.theme}}) {
      // The profile's unlock is rate limited right after the last window's: "try again shortly".
      Run set = nilvo("alice", {"config", "set", key, value});
      for (int again = 0; again < 20 && set.status != 0; ++again) {
        std::this_thread::sleep_for(3s);
        set = nilvo("alice", {"config", "set", key, value});
      }
      ASSERT_EQ(set.status, 0) << set.err;
    }
    ASSERT_NO_FATAL_FAILURE(open_window());
    GuiRun& run = *run_;
    // The question on renaming `from` to `to`, answered `button`; the frame after it went.
    const auto rename_onto = [&](const std::string& button) -> std::optional<std::size_t> {
      if (!row_menu(kFileRow + look.from, look.rename, has("label", look.rename_to))) return std::nullopt;
      if (!run.wait_frame(has("field-active", "cloud-rename"), 30s)) return std::nullopt;
      if (!type("", {"ctrl+a"}) || !type(look.to)) return std::nullopt;
      // Enter held as a hand holds it: the question it opens is drawn while the key is still down.
      const auto key = [&](const char* how) {
        auto out = gui::testing::on_display(xvfb_->display(), {"xdotool", how, "--window", window_, "Return"});
        return out && out->status == 0;
      };
      if (!key("keydown")) return std::nullopt;
      std::this_thread::sleep_for(400ms);
      if (!key("keyup")) return std::nullopt;
      if (!run.wait_frame(has("dialog", look.title), 60s)) return std::nullopt;
      settle();
      (void)run.screenshot(std::string("gui_cloud_rename_overwrite_") + look.name);
      // The question stays until it is answered (the Enter that sent the name does not answer it).
      if (!shown(has("dialog", look.title))()) {
        ADD_FAILURE() << "the question went by itself";
        return std::nullopt;
      }
      return answer(look.title, button);
    };

    ASSERT_TRUE(rename_onto(look.cancel)) << last_texts(run);
    std::this_thread::sleep_for(1s);  // a rename sent after all would land by now
    EXPECT_EQ(held(look.from), small);
    EXPECT_TRUE(held(look.to) == large);

    const auto answered = rename_onto(look.overwrite);
    ASSERT_TRUE(answered) << last_texts(run);
    ASSERT_TRUE(wait_label(look.renamed, 60s, *answered)) << last_texts(run);
    EXPECT_EQ(held(look.from), "");
    EXPECT_EQ(held(look.to), small);
    EXPECT_TRUE(run.terminate());
    run_.reset();
  }
}

}  // namespace
}  // namespace nilvo::e2e
