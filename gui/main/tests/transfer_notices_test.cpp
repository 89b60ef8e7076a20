// What the window says about what it leaves out of a send, end to end under Xvfb: a folder with a
// symbolic link and a name the receiver could not use, and a folder of 4,097 entries (one above
// the catalogue's limit), each with its notice on the send page; everything else arrives.
#include "gui/main/tests/transfer_fixture.hpp"

namespace nilvo::gui::testing {
namespace {

// A frame whose labels hold every text of `wanted` (each as part of one label).
bool shows_all(const nlohmann::json& frame, const std::vector<std::string>& wanted) {
  for (const auto& text : wanted) {
    bool found = false;
    for (const auto& item : frame["items"]) {
      if (item["kind"] == "label" && item["text"].get<std::string>().find(text) != std::string::npos) found = true;
    }
    if (!found) return false;
  }
  return true;
}

TEST_F(GuiTransfer, ALinkABadNameAnd4097EntriesEachGiveTheirNotice) {
  const fs::path mixed = home_.path() / "mixed";
  fs::create_directories(mixed / "inner");
  std::ofstream(mixed / "kept.txt") << "kept";
  std::ofstream(mixed / "inner" / "deep.txt") << "deep";
  std::ofstream(mixed / "bad:name.txt") << "a colon no receiver can take";
  fs::create_symlink(mixed / "kept.txt", mixed / "link.txt");
  const fs::path many = home_.path() / "many";
  fs::create_directories(many);
  for (int i = 0; i < 4097; ++i) std::ofstream(many / ("f" + std::to_string(i))) << i;
  const fs::path plain = home_.path() / "plain.txt";
  std::ofstream(plain) << "plain";
  gui_settings("paranoid", 0);

  std::string window;
  auto run = open_window({mixed.string(), many.string(), plain.string()}, window);
  ASSERT_TRUE(run);
  const std::vector<std::string> notices = {
      "mixed: 2 item(s) skipped (",
      "mixed/link.txt (symlink)",
      "mixed/bad:name.txt (name not usable on the receiver)",
      "Couldn't add " + many.string() + ": too many entries (4097) \u2014 the catalog max is 4096",
  };
  auto shown = run->wait_frame([&](const nlohmann::json& f) { return shows_all(f, notices); }, 60s);
  ASSERT_TRUE(shown.has_value()) << run->frames().back().dump().substr(0, 6000);
  EXPECT_TRUE(shows_all(*shown, {"Some items weren't transferred:"}));
  EXPECT_TRUE(run->screenshot("transfer_send_notices").has_value());

  // The rest goes: the folder without its link and its unusable name, and the plain file; the
  // folder over the limit is not offered at all.
  auto recv = hosted_to(*run, window, out_);
  ASSERT_TRUE(recv);
  ASSERT_EQ(recv->wait(120s), 0) << recv->out() << recv->err();
  const std::map<std::string, std::string> want = {
      {"mixed/", ""}, {"mixed/inner/", ""}, {"mixed/inner/deep.txt", "deep"}, {"mixed/kept.txt", "kept"},
      {"plain.txt", "plain"},
  };
  EXPECT_EQ(tree_of(out_), want);
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// The send list cleared: the notices of what it left out go with it (nothing they name is left
// out of anything any more), the others stay.
TEST_F(GuiTransfer, ClearTakesTheNoticesOfWhatTheListLeftOut) {
  const fs::path folder = home_.path() / "nlfolder";
  fs::create_directories(folder);
  std::ofstream(folder / "kept.txt") << "kept";
  fs::create_symlink(folder / "kept.txt", folder / "link.txt");
  gui_settings("standard", 0);
  std::string window;
  auto run = open_window({folder.string(), (home_.path() / "missing.bin").string()}, window);
  ASSERT_TRUE(run);
  size_window(display(), window);
  const std::string skipped = lead(look_said("notices.skipped", {{"name", "nlfolder"}, {"n", "1"}})), missing = "missing.bin";
  ASSERT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return fitted(f) && shows_all(f, {skipped, missing}); }, 60s))
      << frame_texts(*run);
  // The first clicks after the window was fitted can miss it: Clear until the list is empty.
  const auto emptied = [&](const nlohmann::json& f) {
    return item_of(f, "zone", in_look("Drop files or folders to add them")) != nullptr;
  };
  bool cleared = false;
  for (int i = 0; i < 5 && !cleared; ++i) {
    ASSERT_TRUE(click_when_drawn(*run, window, "button", "Clear"));
    cleared = run->wait_frame(emptied, 3s).has_value();
  }
  ASSERT_TRUE(cleared) << frame_texts(*run);
  std::this_thread::sleep_for(300ms);
  const auto after = run->frames().back();
  EXPECT_FALSE(shows_all(after, {skipped})) << frame_texts(*run);
  EXPECT_FALSE(shows_all(after, {missing})) << frame_texts(*run);
  EXPECT_EQ(item_of(after, "label", look_word("notices.header")), nullptr) << frame_texts(*run);
  EXPECT_TRUE(run->screenshot("transfer_cleared_notices" + look_suffix()).has_value());
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// A file named "holiday.jpg<LF>.ssh" comes out of the dialog (a stand-in printing what zenity
// prints) as two lines: "Add files" says why and adds nothing, never the ".ssh" of the window's
// working folder beside a refused "holiday.jpg".
TEST_F(GuiTransfer, APickedNameWithALineFeedAddsNothing) {
  const fs::path work = home_.path() / "work";
  fs::create_directories(work / ".ssh");
  std::ofstream(work / ".ssh" / "id_ed25519") << "key";
  std::ofstream(work / "holiday.jpg") << "jpg";
  const fs::path picker = home_.path() / "picker.sh";
  std::ofstream(picker) << "#!/bin/sh\nprintf '%s\\n' '" << (work / "holiday.jpg").string() << "' '.ssh'\n";
  fs::permissions(picker, fs::perms::owner_all);
  gui_settings("standard", 0);
  const fs::path was = fs::current_path();
  fs::current_path(work);  // the window starts in the folder that holds ".ssh"
  std::string window;
  auto run = open_window({}, window, {{"NILVO_PICKER_CMD", picker.string()}});
  fs::current_path(was);
  ASSERT_TRUE(run);
  ASSERT_TRUE(click_when_drawn(*run, window, "zone", "Drop files or folders to add them"));
  const std::string why = "a chosen name holds a line feed, which the file dialog cannot report: rename it first";
  auto shown = run->wait_frame([&](const nlohmann::json& f) { return shows_all(f, {why}); }, 30s);
  ASSERT_TRUE(shown.has_value()) << run->frames().back().dump().substr(0, 6000);
  EXPECT_TRUE(run->screenshot("transfer_pick_line_feed").has_value());
  for (const auto& item : (*shown)["items"]) {
    const auto text = item["text"].get<std::string>();
    EXPECT_EQ(text.find(".ssh"), std::string::npos) << text;
    EXPECT_EQ(text.find("Couldn't add"), std::string::npos) << text;
  }
  EXPECT_NE(item_of(*shown, "zone", "Drop files or folders to add them"), nullptr) << "the send list stays empty";
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// SIGTERM while the file dialog is open ends the window at once: the dialog is closed, not
// waited for until the user answers it.
TEST_F(GuiTransfer, AStopWhileTheFileDialogIsOpenEndsTheWindow) {
  const fs::path picker = home_.path() / "picker.sh";
  const fs::path pid_file = home_.path() / "picker.pid";
  std::ofstream(picker) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 600\n";
  fs::permissions(picker, fs::perms::owner_all);
  gui_settings("standard", 0);
  std::string window;
  auto run = open_window({}, window, {{"NILVO_PICKER_CMD", picker.string()}});
  ASSERT_TRUE(run);
  ASSERT_TRUE(click_when_drawn(*run, window, "zone", "Drop files or folders to add them"));
  ASSERT_TRUE(testkit::eventually([&] {
    std::error_code ec;
    return fs::file_size(pid_file, ec) > 0 && !ec;
  }, 20s));
  pid_t dialog = 0;
  std::ifstream(pid_file) >> dialog;
  ASSERT_GT(dialog, 0);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_TRUE(testkit::eventually([&] { return ::kill(dialog, 0) != 0; }, 5s)) << "the dialog is left running";
}

// A file dialog that covered the window closes with the pointer where it was: a click there,
// without a move (the window was told no motion), lands. The stand-in dialog is a window over
// the whole of it for two seconds that chooses nothing; the click on the drop zone after it
// opens the dialog a second time.
TEST_F(GuiTransfer, AClickWhereTheDialogLeftThePointerLands) {
  const fs::path picker = home_.path() / "picker.sh";
  const fs::path runs = home_.path() / "picker.runs";
  std::ofstream(picker) << "#!/bin/sh\necho run >> '" << runs.string()
                        << "'\nxmessage -geometry 2000x2000+0+0 -timeout 2 'a file dialog' >/dev/null 2>&1\nexit 0\n";
  fs::permissions(picker, fs::perms::owner_all);
  const auto count = [&] {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "run" ? 1 : 0;
    return n;
  };
  gui_settings("standard", 0);
  std::string window;
  auto run = open_window({}, window, {{"NILVO_PICKER_CMD", picker.string()}});
  ASSERT_TRUE(run);
  ASSERT_TRUE(click_when_drawn(*run, window, "zone", "Drop files or folders to add them"));
  ASSERT_TRUE(testkit::eventually([&] { return count() == 1; }, 20s));
  // The dialog closed (its two seconds and the window's answer to nothing chosen).
  std::this_thread::sleep_for(4s);
  ASSERT_EQ(count(), 1);
  const auto clicked = on_display(display(), {"xdotool", "click", "1"});
  ASSERT_TRUE(clicked && clicked->status == 0);
  EXPECT_TRUE(testkit::eventually([&] { return count() == 2; }, 20s)) << "the click after the dialog was lost";
  (void)run->screenshot("transfer_click_after_dialog");
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing
