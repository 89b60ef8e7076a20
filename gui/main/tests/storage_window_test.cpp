// The storage page in a real window under Xvfb against a local-folder integration saved by the
// command line: connect, upload through the system file dialog (the picker switch), download
// into the page's folder, and the same object read back with `nilvo s3 down`, byte for byte.
#include "gui/main/tests/look.hpp"
#include "gui/main/tests/window_fixture.hpp"

#include "gui/main/tests/storage_rows.hpp"

#include "s3/tests/support/s3rver.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/text_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using namespace std::chrono_literals;

// Drives the program the way a person would: each test writes settings, a bucket folder or server
// and a picker script under one scratch folder, saves an integration with the command line, then
// starts the window. From there it goes in turns: wait for a drawn frame that holds an item, click
// that item where the frame has it, then check the files on disk. Settings and integration must
// exist before the window starts, because the first page and the list depend on them. The window's
// run name is also the prefix of its config and keychain folders, which is how both programs meet
// on the same data.
class StorageWindow : public XvfbTest {
 protected:
  // GoogleTest builds a new fixture for each test, so folder names need to differ only within one
  // test. The window is a local of the test body and is gone before this folder is.
  testkit::ScratchDir home_{"nilvo-gui-storage"};
  // The integration "nas" over the folder `bucket`, saved by the command line for the profile
  // `config` (the run named `run`); the command line's environment.
  testkit::EnvList add_local_folder(const fs::path& config, const std::string& run, const fs::path& bucket) {
    // The keychain folder is built from `run` while the config folder comes from the caller, so
    // the two have to agree: run "dir" goes with "dir-config" and "dir-keychain". A later `s3
    // down` needs this same environment to find the integration.
    const testkit::EnvList env{{"NILVO_CONFIG_ROOT", config.string()},
                               {"NILVO_KEYCHAIN_DIR", (home_.path() / (run + "-keychain")).string()},
                               {"HOME", home_.path().string()}};
    // For this provider the bucket argument is the path of a folder, so tests can look at stored
    // objects directly as files.
    auto added = testkit::run_command({NILVO_CLI_PATH, "s3", "add", "--name", "nas", "--provider", "local-mount",
                                       "--bucket", bucket.string(), "--secret", ""},
                                      env);
    // An EXPECT, because ASSERT cannot be used in a function that returns a value; the caller goes
    // on after a failure here. The message is the program's error output if it ran, otherwise the
    // reason it could not be run.
    EXPECT_TRUE(added && added->status == 0) << (added ? added->err : added.error());
    return env;
  }
  // The storage page of `run` (its window `window`), the integration connected.
  void connect_page(GuiRun& run, const std::string& window) {
    // The shortcut is sent after the send page has been drawn, since a key pressed before the
    // window is up would be lost. The ASSERTs leave just this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; })) << run.child().err();
    ASSERT_TRUE(press_keys(display(), window, {"ctrl+4"}));
    // The button is looked up by its translated word, so the helper also works when a test runs in
    // another language.
    auto frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", look_word("common.connect")) != nullptr; });
    ASSERT_TRUE(frame) << run.child().err();
    // Returns once the click is sent, not once the listing is there; callers wait for a row or a
    // button of the connected page themselves.
    ASSERT_TRUE(click_item(display(), window, *item_of(*frame, "button", look_word("common.connect"))));
  }
};

// Covers one answer of the conflict dialog in each direction: Keep both for an upload, Replace for
// a download. The steps build on each other, as the second upload and the second download need the
// files the first ones left.
TEST_F(StorageWindow, LocalFolderUploadAndDownload) {
  const fs::path config = home_.path() / "store-config";
  const fs::path bucket = home_.path() / "bucket";
  const fs::path downloads = home_.path() / "downloads";
  fs::create_directories(config);
  fs::create_directories(bucket);
  fs::create_directories(downloads);
  // The start page is switched off because the test waits for the send page first. The path goes
  // into the JSON text as it is, without escaping, so it must hold no quote or backslash.
  std::ofstream(config / "gui_settings.json")
      << R"({"show_start_page": false, "security_profile": "standard", "s3_dest_dir": ")" << downloads.string() << R"("})";
  // The remote object and the file the dialog hands over.
  std::string remote(300 * 1024, '\0');
  // Gives the values 0 to 250 in a scattered order: i = 0 gives 0, i = 1 gives 138, i = 2 gives
  // 25. The object therefore holds zero bytes, line breaks and bytes above 127.
  for (std::size_t i = 0; i < remote.size(); ++i) remote[i] = static_cast<char>((i * 7919) % 251);
  std::ofstream(bucket / "photo.raw", std::ios::binary) << remote;
  const fs::path local = home_.path() / "src" / "notes.txt";
  fs::create_directories(local.parent_path());
  std::ofstream(local, std::ios::binary) << "notes from the desktop\n";
  const fs::path picker = home_.path() / "picker.sh";
  // Stands in for the system dialog: whatever the script prints is taken as the chosen path. It
  // prints the same path on each call, which is what makes the second upload below collide with
  // the first.
  std::ofstream(picker) << "#!/bin/sh\necho '" << local.string() << "'\n";
  fs::permissions(picker, fs::perms::owner_all);

  // Has to come before the window starts, so that the integration is there when the page lists it.
  // The environment is kept for the read-back at the end.
  const testkit::EnvList env = add_local_folder(config, "store", bucket);

  GuiRun run(display(), home_.path(), {}, "store", {{"NILVO_PICKER_CMD", picker.string()}});
  const auto ids = nilvo_windows(display(), 5s);
  // Exactly one window is expected on the display; all later keys and clicks go to this id.
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; })) << run.child().err();
  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+4"}));
  auto frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "choice", "nas") != nullptr; });
  ASSERT_TRUE(frame) << run.child().err();
  (void)run.screenshot("storage-list");
  // Takes a fresh frame after the screenshot, so that the click uses the button's place as drawn
  // now and not the one of the earlier frame.
  frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "Connect") != nullptr; });
  ASSERT_TRUE(frame);
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "button", "Connect")));
  frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "label", "□ photo.raw") != nullptr; });
  ASSERT_TRUE(frame) << run.child().err();
  (void)run.screenshot("storage-connected");

  // Upload through the dialog: the file lands in the folder.
  const auto* upload = item_of(*frame, "button", "⬆ Upload file…");
  // The item belongs to the JSON in `frame`, so the click has to happen before `frame` is assigned
  // again further down.
  ASSERT_NE(upload, nullptr);
  ASSERT_TRUE(click_item(display(), ids[0], *upload));
  // Polls the content and not mere existence, so a file still being written counts as not yet
  // there and is read again.
  EXPECT_TRUE(testkit::eventually([&] { return read_text(bucket / "notes.txt") == read_text(local); }, 20s));
  frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "label", "□ notes.txt") != nullptr; });
  ASSERT_TRUE(frame);

  // Download of the uploaded object through its row's menu.
  ASSERT_TRUE(click_row_entry(run, display(), ids[0], "notes.txt", "⬇ Download"));
  // Here the wait ends as soon as the name exists and the content is compared once right after.
  // That works only if the file appears under its final name with all its bytes, so a change that
  // writes straight into the final name could make this step fail.
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(downloads / "notes.txt"); }, 20s));
  EXPECT_EQ(read_text(downloads / "notes.txt"), read_text(local));
  (void)run.screenshot("storage-after-transfers");

  // A second upload of the name asks; Keep both puts the copy beside it.
  frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "⬆ Upload file…") != nullptr; });
  ASSERT_TRUE(frame);
  // The script hands over notes.txt again, and the bucket already has an object of that name.
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "button", "⬆ Upload file…")));
  frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "Keep both") != nullptr; });
  ASSERT_TRUE(frame) << run.child().err();
  (void)run.screenshot("storage-remote-conflict");
  // The dialog's place as drawn once it is centred (its first frame has no size yet).
  frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "Keep both") != nullptr; });
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "button", "Keep both")));
  // The number goes before the extension: "notes.txt" becomes "notes (1).txt".
  EXPECT_TRUE(testkit::eventually([&] { return read_text(bucket / "notes (1).txt") == read_text(local); }, 20s));
  // A second download of the name asks too; Replace puts the object over the local file.
  std::ofstream(downloads / "notes.txt", std::ios::binary) << "changed locally";
  // In name order "notes (1).txt" sorts before "notes.txt", because a space comes before a dot,
  // and so moves that row down. Waiting for the new row first keeps the menu click below from
  // aiming at the old place.
  frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "label", "□ notes (1).txt") != nullptr; });
  ASSERT_TRUE(frame);
  ASSERT_TRUE(click_row_entry(run, display(), ids[0], "notes.txt", "⬇ Download"));
  frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "Replace") != nullptr; });
  ASSERT_TRUE(frame) << run.child().err();
  (void)run.screenshot("storage-local-conflict");
  frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "Replace") != nullptr; });
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "button", "Replace")));
  // The local file was just overwritten with "changed locally", so a match here can only come from
  // the object having been put over it.
  EXPECT_TRUE(testkit::eventually([&] { return read_text(downloads / "notes.txt") == read_text(local); }, 20s));

  // The command line reads the same object back the same.
  const fs::path cli_out = home_.path() / "cli-notes.txt";
  // Runs while the window is still open, with the environment the integration was saved under, so
  // both programs use the store at the same time.
  auto down = testkit::run_command({NILVO_CLI_PATH, "s3", "down", "nas", "notes.txt", cli_out.string()}, env);
  ASSERT_TRUE(down && down->status == 0) << (down ? down->err : down.error());
  EXPECT_EQ(read_text(cli_out), read_text(downloads / "notes.txt"));
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// A folder of 300 files goes up through the folder dialog and comes back through the folder
// download, byte for byte, each file also as `nilvo s3 down` reads it.
TEST_F(StorageWindow, LocalFolderOf300FilesBothWays) {
  // The folders carry the prefix "dir", which is also the name given to the window's run and to
  // the saved integration's keychain.
  const fs::path config = home_.path() / "dir-config";
  const fs::path bucket = home_.path() / "dir-bucket";
  const fs::path downloads = home_.path() / "dir-downloads";
  const fs::path album = home_.path() / "album";
  fs::create_directories(config);
  fs::create_directories(bucket);
  fs::create_directories(downloads);
  std::ofstream(config / "gui_settings.json")
      << R"({"show_start_page": false, "security_profile": "standard", "s3_dest_dir": ")" << downloads.string() << R"("})";
  // Holds paths relative to the album, so one list serves to compare the source, the bucket and
  // the download folder.
  std::vector<fs::path> files;
  // Spreads the files over part0 to part3, 75 in each. Sizes grow by 37 bytes, so no two files are
  // alike: f0 is 100 bytes of 'a', f299 is 11163 bytes of 'n' in part3. None is empty, so an
  // absent file cannot pass for a finished one.
  for (int i = 0; i < 300; ++i) {
    const fs::path rel = fs::path("part" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories((album / rel).parent_path());
    std::ofstream(album / rel, std::ios::binary) << std::string(100 + i * 37, static_cast<char>('a' + i % 26));
    files.push_back(rel);
  }
  const fs::path picker = home_.path() / "picker-dir.sh";
  // Prints a folder instead of a file; the same switch answers the folder dialog.
  std::ofstream(picker) << "#!/bin/sh\necho '" << album.string() << "'\n";
  fs::permissions(picker, fs::perms::owner_all);
  const testkit::EnvList env = add_local_folder(config, "dir", bucket);

  GuiRun run(display(), home_.path(), {}, "dir", {{"NILVO_PICKER_CMD", picker.string()}});
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_NO_FATAL_FAILURE(connect_page(run, ids[0]));
  auto frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "⬆ Upload folder…") != nullptr; });
  ASSERT_TRUE(frame) << run.child().err();
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "button", "⬆ Upload folder…")));
  // A folder's row is a button with its own mark, while a file's row is a label, so the kind asked
  // for differs from the other tests. The longer limit leaves room for 300 uploads.
  frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "▤ album") != nullptr; }, 60s);
  ASSERT_TRUE(frame) << run.child().err();
  // Compared once, without retries: the album's row is taken as the sign that all its files have
  // arrived. If the page showed the row earlier, this loop would fail on files still under way.
  for (const auto& rel : files) ASSERT_EQ(read_text(bucket / "album" / rel), read_text(album / rel)) << rel;
  const fs::path cli_out = home_.path() / "cli-f299.bin";
  // Reads back the last and largest file. The key is made with forward slashes,
  // album/part3/f299.bin, as object names use them.
  auto down = testkit::run_command(
      {NILVO_CLI_PATH, "s3", "down", "nas", ("album" / files.back()).generic_string(), cli_out.string()}, env);
  ASSERT_TRUE(down && down->status == 0) << (down ? down->err : down.error());
  EXPECT_EQ(read_text(cli_out), read_text(album / files.back()));
  // A folder's menu has its own entry, "⬇ Folder", in place of the "⬇ Download" of a file.
  ASSERT_TRUE(click_row_entry(run, display(), ids[0], "album", "⬇ Folder"));
  EXPECT_TRUE(testkit::eventually(
      [&] {
        // Nothing on the page is awaited here, so the whole tree is compared again on each poll
        // until the last file is complete. The first difference ends a round early.
        for (const auto& rel : files)
          if (read_text(downloads / "album" / rel) != read_text(album / rel)) return false;
        return true;
      },
      60s));
  (void)run.screenshot("storage-folder-both-ways");
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// An S3 server (s3rver) whose bucket does not exist yet: the page offers it, creates it on a
// click and connects; an upload is read back with `nilvo s3 down` and downloaded again.
TEST_F(StorageWindow, S3rverMissingBucketUploadAndDownload) {
  // Declared before the window, so it is destroyed after it and still answers while the program
  // shuts down. Where the server cannot be started the test is skipped, not failed.
  auto server = s3::testing::S3rver::start();
  if (!server) GTEST_SKIP() << server.error();
  const fs::path config = home_.path() / "s3-config";
  const fs::path downloads = home_.path() / "s3-downloads";
  fs::create_directories(config);
  fs::create_directories(downloads);
  std::ofstream(config / "gui_settings.json")
      << R"({"show_start_page": false, "security_profile": "standard", "s3_dest_dir": ")" << downloads.string() << R"("})";
  const fs::path local = home_.path() / "up" / "blob.bin";
  fs::create_directories(local.parent_path());
  // 7340037 bytes, five more than 7 MiB, so a transfer that works in whole-megabyte pieces has a
  // short last one to handle.
  std::string bytes(7 * 1024 * 1024 + 5, '\0');
  // Keeps bits 13 to 20 of the product, so neighbouring bytes differ without a random generator: i
  // = 0 gives 0, i = 1 gives 187. Bytes that end up in the wrong place would show in the
  // comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(local, std::ios::binary) << bytes;
  const fs::path picker = home_.path() / "picker-s3.sh";
  std::ofstream(picker) << "#!/bin/sh\necho '" << local.string() << "'\n";
  fs::permissions(picker, fs::perms::owner_all);
  // The same three variables as add_local_folder sets, written out here because that helper saves
  // only local folders.
  const testkit::EnvList env{{"NILVO_CONFIG_ROOT", config.string()},
                             {"NILVO_KEYCHAIN_DIR", (home_.path() / "s3-keychain").string()},
                             {"HOME", home_.path().string()}};
  // The bucket is only named here and nothing creates it, so saving has to succeed without it; the
  // page is the one to find out on connecting.
  auto added = testkit::run_command({NILVO_CLI_PATH, "s3", "add", "--name", "box", "--provider", "minio", "--endpoint",
                                     (*server)->endpoint(), "--allow-http", "--path-style", "--access-key",
                                     s3::testing::kS3rverKey, "--secret", s3::testing::kS3rverKey, "--bucket",
                                     "gui-bucket"},
                                    env);
  ASSERT_TRUE(added && added->status == 0) << (added ? added->err : added.error());

  GuiRun run(display(), home_.path(), {}, "s3", {{"NILVO_PICKER_CMD", picker.string()}});
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; })) << run.child().err();
  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+4"}));
  auto frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "Connect") != nullptr; });
  ASSERT_TRUE(frame) << run.child().err();
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "button", "Connect")));
  // The label has typographic quotes around the bucket's name and is compared as a whole, so plain
  // quotes would not match.
  const std::string create = "Create “gui-bucket”";
  frame = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "button", create) != nullptr; });
  ASSERT_TRUE(frame) << run.child().err();
  (void)run.screenshot("storage-s3-missing-bucket");
  // Looks the button up again after the screenshot, so that the click goes where the newest frame
  // drew it.
  frame = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "button", create) != nullptr; });
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "button", create)));
  // The upload button comes without a second click on Connect, which shows that creating the
  // bucket also connects to it.
  frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "⬆ Upload file…") != nullptr; });
  ASSERT_TRUE(frame) << run.child().err();
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "button", "⬆ Upload file…")));
  frame = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "label", "□ blob.bin") != nullptr; }, 60s);
  ASSERT_TRUE(frame) << run.child().err();
  const fs::path cli_out = home_.path() / "cli-blob.bin";
  auto down = testkit::run_command({NILVO_CLI_PATH, "s3", "down", "box", "blob.bin", cli_out.string()}, env);
  ASSERT_TRUE(down && down->status == 0) << (down ? down->err : down.error());
  // Checked against the bytes in memory, not the local file, so a change to the source file during
  // the upload would show too.
  EXPECT_EQ(read_text(cli_out), bytes);
  ASSERT_TRUE(click_row_entry(run, display(), ids[0], "blob.bin", "⬇ Download"));
  EXPECT_TRUE(testkit::eventually([&] { return read_text(downloads / "blob.bin") == bytes; }, 60s));
  (void)run.screenshot("storage-s3-after");
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// A rename onto the name of another object of the folder asks first with the remote-conflict
// dialog (the store would replace that object): Cancel sends nothing and both objects stay;
// Replace renames over it. In English dark and German light, each question kept as a shot.
TEST_F(StorageWindow, ARenameOntoAnotherObjectAsksBeforeReplacingIt) {
  // One pass of the test: `name` goes into folder and screenshot names, `language` and `theme`
  // into the settings, and the others are the texts expected on the page, compared whole. A
  // changed translation has to be changed here as well.
  struct Look {
    const char *name, *language, *theme, *connect, *rename, *title, *replace, *cancel, *renamed;
  };
  const Look looks[] = {
      {"en-dark", "en", "dark", "Connect", "Rename", "An item with this name already exists", "Replace", "Cancel",
       "Renamed to b.bin"},
      {"de-light", "de", "light", "Verbinden", "Umbenennen", "Ein Eintrag mit diesem Namen existiert bereits",
       "Ersetzen", "Abbrechen", "Umbenannt in b.bin"},
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    // Both passes share one scratch folder, so each gets its own config, keychain and bucket, such
    // as "rename-en-dark-config"; the second must not start from files the first has renamed.
    const std::string run_name = std::string("rename-") + look.name;
    const fs::path config = home_.path() / (run_name + "-config");
    const fs::path bucket = home_.path() / (std::string("rename-bucket-") + look.name);
    fs::create_directories(config);
    fs::create_directories(bucket);
    // No download folder is set, since this test downloads nothing.
    std::ofstream(config / "gui_settings.json") << R"({"show_start_page": false, "security_profile": "standard", )"
                                                << R"("language": ")" << look.language << R"(", "theme": ")"
                                                << look.theme << R"("})";
    // The two differ in letter and in length. Putting 3000 bytes over 200000 would leave a tail of
    // 'b' if the old object were overwritten in place without being cut.
    const std::string a(3000, 'a');
    const std::string b(200000, 'b');
    std::ofstream(bucket / "a.txt", std::ios::binary) << a;
    std::ofstream(bucket / "b.bin", std::ios::binary) << b;
    add_local_folder(config, run_name, bucket);

    GuiRun run(display(), home_.path(), {}, run_name);
    const auto ids = nilvo_windows(display(), 5s);
    // Counts windows on a display both passes use, so the program of the first pass has to be gone
    // before the second one starts.
    ASSERT_EQ(ids.size(), 1u) << run.child().err();
    ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; })) << run.child().err();
    ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+4"}));
    auto frame = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "button", look.connect) != nullptr; });
    ASSERT_TRUE(frame) << run.child().err();
    ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "button", look.connect)));
    ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return item_of(f, "label", "□ b.bin") != nullptr; }))
        << run.child().err();

    // a.txt renamed to "b.bin": the question, answered `answer`; true once the dialog went.
    const auto rename_onto_b = [&](const char* answer) {
      // The menu entry is clicked up to three times, since a listing that arrives just after the
      // click can redraw the rows and the field does not open. Failures are returned as false
      // because ASSERT cannot be used in a lambda that returns a value.
      bool open = false;
      for (int attempt = 0; attempt < 3 && !open; ++attempt) {
        if (!click_row_entry(run, display(), ids[0], "a.txt", look.rename)) return false;
        open = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "field-active", "##rename") != nullptr; },
                              5s)
                   .has_value();
      }
      // Clears the old name before typing; "period" is the key name xdotool uses for the dot.
      if (!open || !press_keys(display(), ids[0], {"ctrl+a", "BackSpace", "b", "period", "b", "i", "n"})) return false;
      // Enter held as a hand holds it: the dialog it opens is drawn while the key is still down.
      for (const char* how : {"keydown", "keyup"}) {
        auto out = on_display(display(), {"xdotool", how, "--window", ids[0], "Return"});
        if (!out || out->status != 0) return false;
        // Waits only between press and release, so that the dialog opens while Enter is still
        // down. A dialog that took this same key press as its answer would be gone before the wait
        // below could see it.
        if (std::string_view(how) == "keydown") std::this_thread::sleep_for(400ms);
      }
      if (!run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "dialog", look.title) != nullptr; }, 20s))
        return false;
      // The dialog's place as drawn once it is centred (its first frame has no size yet).
      frame = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "button", look.replace) != nullptr; });
      (void)run.screenshot(std::string("storage-rename-replace-question-") + look.name);
      // `answer` may be either button, so it is looked up again in a frame taken after the
      // screenshot.
      frame = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "button", answer) != nullptr; });
      if (!frame || !click_item(display(), ids[0], *item_of(*frame, "button", answer))) return false;
      return run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "dialog", look.title) == nullptr; }, 10s)
          .has_value();
    };

    // Cancel goes first because it leaves both objects as they were, so the Replace round can
    // start from the same two files.
    ASSERT_TRUE(rename_onto_b(look.cancel)) << run.child().err();
    std::this_thread::sleep_for(1s);  // a rename sent after all would land by now
    EXPECT_EQ(read_text(bucket / "a.txt"), a);
    EXPECT_EQ(read_text(bucket / "b.bin"), b);

    ASSERT_TRUE(rename_onto_b(look.replace)) << run.child().err();
    EXPECT_TRUE(run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "label", look.renamed) != nullptr; }, 20s))
        << run.frames().back()["items"].dump();
    // A rename and not a copy: the old name must be gone, and b.bin must hold exactly the 3000
    // bytes a.txt had.
    EXPECT_FALSE(fs::exists(bucket / "a.txt"));
    EXPECT_EQ(read_text(bucket / "b.bin"), a);
    EXPECT_EQ(run.terminate(), 0) << run.child().err();
  }
}

// A 255-byte name in the delete and the upload-conflict dialogs, in English and Ukrainian, dark
// and light, at 1280 x 940 and 800 x 600: the name wraps inside the dialog, which keeps its
// column's width and stays inside the window.
TEST_F(StorageWindow, ALongNameWrapsInsideItsDialogsInEachLook) {
  // The piece is 17 bytes long, so the loop stops at 255 after 15 rounds; cutting to 251 and
  // adding the four of ".txt" gives 255 again, the longest file name common Linux file systems
  // accept. It has no spaces to wrap at.
  std::string name;
  while (name.size() < 251) name += "quarterly-report-";
  name = name.substr(0, 251) + ".txt";
  ASSERT_EQ(name.size(), 255u);
  for (const auto& [language, theme] : {std::pair{"en", "dark"}, std::pair{"en", "light"}, std::pair{"uk", "dark"},
                                        std::pair{"uk", "light"}}) {
    const std::string look = std::string(language) + "-" + theme;
    SCOPED_TRACE(look);
    // Expected texts come from the program's own language files, so new wording needs no change
    // here. A key that is absent stands for itself, and the wait that looks for it then runs out.
    const auto catalog = locale_catalog(NILVO_LOCALES_DIR, language);
    const auto tr = [&](const char* key) { return catalog.value(key, std::string(key)); };
    const std::string run_name = "long-" + look;
    const fs::path config = home_.path() / (run_name + "-config");
    const fs::path bucket = home_.path() / (run_name + "-bucket");
    // The local file has the same name as the object in the bucket, which is what brings up the
    // upload-conflict dialog.
    const fs::path local = home_.path() / (run_name + "-local") / name;
    fs::create_directories(config);
    fs::create_directories(bucket);
    fs::create_directories(local.parent_path());
    std::ofstream(config / "gui_settings.json") << R"({"show_start_page": false, "security_profile": "standard", )"
                                                << R"("language": ")" << language << R"(", "theme": ")" << theme << R"("})";
    // Different contents on the two sides, so the last check can tell whether the upload went
    // through in spite of Escape.
    std::ofstream(bucket / name) << "remote";
    std::ofstream(local) << "local";
    add_local_folder(config, run_name, bucket);
    const fs::path picker = home_.path() / (run_name + "-picker.sh");
    std::ofstream(picker) << "#!/bin/sh\necho '" << local.string() << "'\n";
    fs::permissions(picker, fs::perms::owner_all);

    GuiRun run(display(), home_.path(), {}, run_name, {{"NILVO_PICKER_CMD", picker.string()}});
    const auto ids = nilvo_windows(display(), 5s);
    ASSERT_EQ(ids.size(), 1u) << run.child().err();
    ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; })) << run.child().err();
    ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+4"}));
    auto frame = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "button", tr("common.connect")) != nullptr; });
    ASSERT_TRUE(frame) << run.child().err();
    ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "button", tr("common.connect"))));
    ASSERT_TRUE(run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "row-menu", name) != nullptr; }))
        << frame_texts(run);

    // The dialog titled `title` in the newest frames at `width` x `height`: inside the window and
    // no wider than its column (440 points and its padding).
    const auto shot = [&](const std::string& title, const std::string& what) {
      // The dialog stays open while the window is resized. Each call leaves the window at 800 x
      // 600, so the upload button below is clicked at that size and the second call starts by
      // enlarging the window again.
      for (const auto& [w, h] : {std::pair{1280, 940}, std::pair{800, 600}}) {
        ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", ids[0], std::to_string(w), std::to_string(h)}));
        // Waits for a frame drawn at the new width in which the dialog is wider than one point,
        // because its first frame has no size yet and would pass the width check without showing
        // anything.
        const auto shown = run.wait_frame([&](const nlohmann::json& f) {
          const auto* d = item_of(f, "dialog", title);
          return f["window"][0] == w && d != nullptr && (*d)["rect"][2].get<double>() > (*d)["rect"][0].get<double>() + 1;
        }, 10s);
        ASSERT_TRUE(shown) << what << " at " << w << ": " << frame_texts(run);
        // Gives the layout time to settle after the resize; the newest frame is then measured, not
        // the one that ended the wait.
        std::this_thread::sleep_for(600ms);
        // A copy of the frame, which has to live as long as `dialog`, since that points into it.
        const nlohmann::json last = run.frames().back();
        const nlohmann::json* dialog = item_of(last, "dialog", title);
        ASSERT_NE(dialog, nullptr) << what << " at " << w;
        const auto& r = (*dialog)["rect"];
        // A rectangle is left, top, right, bottom. With a column of 440 points, 40 are left for
        // the padding of both sides: a dialog from 160 to 640 passes, one point more fails. An
        // unwrapped name of 255 characters would push it far beyond that.
        EXPECT_LE(r[2].get<double>() - r[0].get<double>(), 480) << what << " at " << w << ": the dialog widened";
        EXPECT_GE(r[0].get<double>(), 0) << what << " at " << w;
        EXPECT_LE(r[2].get<double>(), w) << what << " at " << w;
        ASSERT_TRUE(run.screenshot("storage-long-name-" + what + "-" + look + "-" + std::to_string(w)).has_value());
      }
    };
    ASSERT_TRUE(click_row_entry(run, display(), ids[0], name, tr("common.delete")));
    // An ASSERT inside the lambda returns from the lambda alone; this wrapper ends the test too.
    ASSERT_NO_FATAL_FAILURE(shot(tr("s3.delete_object_title"), "delete"));
    ASSERT_TRUE(press_keys(display(), ids[0], {"Escape"}));
    // The delete dialog has to be gone before the next click, which would otherwise meet the
    // dialog instead of the page.
    ASSERT_TRUE(run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "dialog", tr("s3.delete_object_title")) == nullptr; }));

    frame = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "button", tr("s3.upload_file")) != nullptr; });
    ASSERT_TRUE(frame);
    ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "button", tr("s3.upload_file"))));
    ASSERT_NO_FATAL_FAILURE(shot(tr("s3.remote_conflict_title"), "upload-conflict"));
    ASSERT_TRUE(press_keys(display(), ids[0], {"Escape"}));
    // Covers both uses of Escape: the object would be missing if the delete had gone through, and
    // would read "local" if the upload had.
    EXPECT_EQ(read_text(bucket / name), "remote");
    EXPECT_EQ(run.terminate(), 0) << run.child().err();
  }
}

// A name with an emoji (a character above U+FFFF, which the window's text fields hold as a
// stand-in): a rename left unchanged keeps the file's name byte for byte, and an emoji typed into
// the field (GLFW's characters) lands in the new name beside the one that was there.
// NILVO_TEST_LOOK ("uk:light:800x600") runs it in another language, theme and size for its
// screenshots.
TEST_F(StorageWindow, ANameWithAnEmojiIsRenamedWithoutLosingIt) {
  const fs::path config = home_.path() / "emoji-config";
  const fs::path bucket = home_.path() / "emoji-bucket";
  fs::create_directories(config);
  fs::create_directories(bucket);
  // Language and theme are added only when a look was asked for; otherwise the program picks its
  // own. Built as JSON here, so values are escaped by the library.
  nlohmann::json settings = {{"show_start_page", false}, {"security_profile", "standard"}};
  if (const auto look = look_asked()) {
    settings["language"] = look->language;
    settings["theme"] = look->theme;
  }
  std::ofstream(config / "gui_settings.json") << settings.dump();
  // The Chinese and Japanese characters lie below U+FFFF and the emoji above it, so one name holds
  // both kinds.
  const std::string name = "报告-レポート-😀.txt";
  std::ofstream(bucket / name, std::ios::binary) << "report\n";
  add_local_folder(config, "emoji", bucket);
  // Reads the folder anew on each call. The order of a directory listing is not defined, but the
  // bucket has one file, and comparing the whole list also catches a second file left beside it.
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bucket)) out.push_back(e.path().filename().string());
    return out;
  };

  GuiRun run(display(), home_.path(), {}, "emoji");
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_NO_FATAL_FAILURE(connect_page(run, ids[0]));
  ASSERT_TRUE(run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "label", "□ " + name) != nullptr; }))
      << run.child().err();
  // A width of 0 means the look names no size, and the window then keeps its own. The resize is
  // awaited before the rename, so that clicks use places from the new layout.
  if (const auto look = look_asked(); look && look->width != 0) {
    size_window(display(), ids[0]);
    ASSERT_TRUE(run.wait_frame(fitted).has_value());
  }

  const auto open_rename = [&](const std::string& row) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!click_row_entry(run, display(), ids[0], row, look_word("s3.rename"))) return false;
      if (run.wait_frame([](const nlohmann::json& f) { return item_of(f, "field-active", "##rename") != nullptr; }, 5s))
        return true;
    }
    return false;
  };
  const auto closed = [&] {
    return run.wait_frame([](const nlohmann::json& f) { return item_of(f, "field", "##rename") == nullptr; }, 10s)
        .has_value();
  };

  // Enter on the name as the field shows it: nothing changes on disk.
  ASSERT_TRUE(open_rename(name)) << run.child().err();
  (void)run.screenshot("storage-rename-emoji-field" + look_suffix());
  // End only moves the cursor, so Return confirms the text just as the field holds it, with
  // whatever the field keeps in place of the emoji.
  ASSERT_TRUE(press_keys(display(), ids[0], {"End", "Return"}));
  ASSERT_TRUE(closed()) << frame_texts(run);
  std::this_thread::sleep_for(1s);  // a rename sent after all would land by now
  EXPECT_EQ(names(), std::vector<std::string>{name});
  // Held in a variable so that the items stay valid during the loop over them.
  const auto after = run.frames();
  for (const auto& item : after.back()["items"]) {
    // The notice ends in a file name, so only its beginning is compared. A notice here would mean
    // that the unchanged name was sent as a rename.
    EXPECT_FALSE(item["text"].get<std::string>().starts_with(lead(look_word("s3.renamed")))) << item.dump();
  }

  // An emoji typed at the end of the name.
  const std::string renamed = name + "-🎉";
  ASSERT_TRUE(open_rename(name)) << run.child().err();
  // "U1F389" is xdotool's way to name a character by its code point, here the party popper. The
  // text goes after the extension, so the expected name ends in ".txt-🎉" and the first emoji has
  // to survive in the middle.
  ASSERT_TRUE(press_keys(display(), ids[0], {"End", "minus", "U1F389"}));
  // Lets the typed characters be drawn before the screenshot and before Return, which is sent as a
  // separate step for that reason.
  std::this_thread::sleep_for(300ms);
  (void)run.screenshot("storage-rename-emoji-typed" + look_suffix());
  ASSERT_TRUE(press_keys(display(), ids[0], {"Return"}));
  // The single expected entry proves that the old name is gone as well as that the new one is
  // right. The failure text takes the first name, so it counts on the folder not being empty.
  EXPECT_TRUE(testkit::eventually([&] { return names() == std::vector<std::string>{renamed}; }, 10s)) << names()[0];
  EXPECT_TRUE(run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "label", "□ " + renamed) != nullptr; }))
      << frame_texts(run);
  EXPECT_EQ(read_text(bucket / renamed), "report\n");
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing
