// Save folders that cannot take the files, through the real window under Xvfb (the hub and the
// `nilvo` peer as in the other transfer tests): a read-only folder and a full one are said in
// words before anything connects; a folder that fills up during a folder receive names the file
// it could not take, keeps the rows of the files saved before it, and leaves no empty partial
// file. The folders are small file systems of the test's own (root; skipped otherwise).
#include "gui/main/tests/transfer_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <sys/mount.h>
#include <unistd.h>

namespace nilvo::gui::testing {
namespace {

// A tmpfs of `bytes` mounted at `at` (made first), unmounted at the end; `options` are added.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, std::uint64_t bytes, const std::string& options = {}) : at_(at) {
    fs::create_directories(at);
    const std::string data = "size=" + std::to_string(bytes) + (options.empty() ? "" : "," + options);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, data.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) (void)::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  bool remount_read_only() {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

void point_save_folder(const fs::path& home, const fs::path& folder) {
  nlohmann::json s = nlohmann::json::parse(slurp(home / "gui-config" / "gui_settings.json"));
  s["out_dir"] = folder.string();
  if (const auto l = look_asked()) {
    s["language"] = l->language;
    s["theme"] = l->theme;
  }
  std::ofstream(home / "gui-config" / "gui_settings.json") << s.dump();
}

// A read-only save folder and a full one: the notice says so in words before any peer is asked
// (the status bar never reads "Connecting"), and nothing is written.
TEST_F(GuiTransfer, AReadOnlyOrFullSaveFolderIsSaidBeforeJoining) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its small file systems";
  struct Case {
    const char* name;
    const char* words;
    const char* code;
  } cases[] = {
      {"read-only", "the destination is read-only", "GUIROFSABCDEFGHJKLMNPQRSTUVWX2"},
      {"full", "the destination has no space left", "GUIFULLABCDEFGHJKLMNPQRSTUVWX2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gui_settings("paranoid", 0);
    const fs::path folder = home_.path() / (std::string("disk-") + c.name);
    SmallDisk disk(folder, 256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
    if (std::string_view(c.name) == "read-only") {
      ASSERT_TRUE(disk.remount_read_only());
    } else {
      std::ofstream fill(folder / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    point_save_folder(home_.path(), folder);
    std::string window;
    const auto look = look_asked();
    std::unique_ptr<GuiRun> run;
    if (look && look->language == "uk") {
      run = open_window({"nilvo://receive/" + std::string(c.code)}, window);
      ASSERT_TRUE(run);
      ASSERT_TRUE(click_when_drawn(*run, window, "button", "Отримати"));
    } else {
      run = window_receive(c.code, window);
    }
    ASSERT_TRUE(run);
    size_window(display(), window);
    // Another language (a run for its screenshots) is not read: its words wrap in the notice.
    auto notice = run->wait_frame([&](const nlohmann::json& f) { return has_text(f, c.words); }, look ? 3s : 30s);
    if (!look) {
      EXPECT_TRUE(notice.has_value()) << run->frames().back().dump().substr(0, 3000);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(run->screenshot(std::string("transfer_save_folder_") + c.name + look_suffix()).has_value());
    EXPECT_FALSE(run->wait_frame([](const nlohmann::json& f) { return item_of(f, "status", "Connecting") != nullptr; },
                                 1s)
                     .has_value())
        << "nothing starts";
    EXPECT_EQ(run->terminate(), 0) << run->child().err();
  }
}

// Five files of 6 MiB into 20 MiB: the overall line counts the files and bytes of the whole
// receive, three files are saved, the fourth is named with the reason in words, the saved rows
// stay after the session ended, and no empty partial file stays behind.
TEST_F(GuiTransfer, AFolderThatFillsUpNamesTheFileAndKeepsTheSavedRows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its small file system";
  gui_settings("paranoid", 0);
  const fs::path folder = home_.path() / "disk-small";
  SmallDisk disk(folder, 20u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  point_save_folder(home_.path(), folder);
  const fs::path src = home_.path() / "five";
  fs::create_directories(src);
  for (int i = 1; i <= 5; ++i) {
    std::ofstream(src / ("part" + std::to_string(i) + ".bin"), std::ios::binary) << random_bytes(6u << 20, 40 + i);
  }
  const std::string code = "GUIFILLSABCDEFGHJKLMNPQRSTUVW2";
  auto send = serve(src, code, 200);
  ASSERT_TRUE(send);
  std::string window;
  std::unique_ptr<GuiRun> run;
  if (const auto look = look_asked(); look && look->language == "uk") {
    // The same steps by their Ukrainian labels (for the screenshots of that language).
    run = open_window({"nilvo://receive/" + code}, window);
    ASSERT_TRUE(run);
    ASSERT_TRUE(click_when_drawn(*run, window, "button", "Отримати"));
    ASSERT_TRUE(click_when_drawn(*run, window, "button", "Коди збігаються — продовжити", 90s));
    ASSERT_TRUE(click_when_drawn(*run, window, "button", "Завантажити все"));
  } else {
    run = receive_all(code, window, *send);
  }
  ASSERT_TRUE(run);
  size_window(display(), window);
  if (!look_asked()) {
    auto overall = run->wait_frame([](const nlohmann::json& f) { return has_text(f, " of 5 files \u00b7 "); }, 60s);
    EXPECT_TRUE(overall.has_value()) << run->frames().back().dump().substr(0, 3000);
    auto named = run->wait_frame([](const nlohmann::json& f) {
      return has_text(f, "part4.bin was not saved: the destination has no space left");
    }, 120s);
    ASSERT_TRUE(named.has_value()) << run->frames().back().dump().substr(0, 4000) << run->child().err();
    EXPECT_TRUE(has_text(*named, "not saved: the destination has no space left"));
  }
  // Once the session is over the list is still there, with the saved rows saved.
  auto ended = run->wait_frame([](const nlohmann::json& f) {
    int saved = 0;
    for (const auto& item : f["items"]) {
      if (item["text"].get<std::string>().starts_with("\u2713 ")) ++saved;
    }
    return saved == 3 && first_of(f, "error") != nullptr;
  }, 60s);
  EXPECT_TRUE(ended.has_value()) << run->frames().back().dump().substr(0, 4000);
  if (ended && !look_asked()) {
    // The end in words, not the system's text.
    EXPECT_EQ((*first_of(*ended, "error"))["text"], "Receiving stopped: the destination has no space left.");
    EXPECT_FALSE(has_text(*ended, "os error 28"));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run->screenshot("transfer_folder_full" + look_suffix()).has_value());
  // The Send page says nothing of the failed receive, and the status bar no error there.
  ASSERT_TRUE(press_keys(display(), window, {"ctrl+1"}));
  auto send_page = run->wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; }, 10s);
  ASSERT_TRUE(send_page.has_value());
  std::this_thread::sleep_for(300ms);
  send_page = run->frames().back();
  EXPECT_EQ(first_of(*send_page, "error"), nullptr) << frame_texts(*run);
  EXPECT_FALSE(has_text(*send_page, "no space left")) << frame_texts(*run);
  if (!look_asked()) {
    EXPECT_NE(item_of(*send_page, "status", "Idle"), nullptr) << frame_texts(*run);
  }
  EXPECT_TRUE(run->screenshot("transfer_folder_full_send_page" + look_suffix()).has_value());
  int whole = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    if (e.path().extension() == ".nilvo") {
      EXPECT_GT(fs::file_size(e.path()), 0u) << "left behind: " << e.path();
    }
    if (e.path().extension() == ".bin") ++whole;
  }
  EXPECT_EQ(whole, 3);
  (void)send->wait(30s);
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

// A receive in the window is recorded in the diagnostics ledger as the command line's is:
// Settings then Security counts its records, and says where they are: with no account signed in
// (no profile key) they are held in memory for this run only, not stored on the device (as
// `nilvo diagnostics status` finds none on disk). NILVO_TEST_LOOK ("uk:light:800x600") runs it
// in another language, theme and size for its screenshot.
TEST_F(GuiTransfer, AWindowReceiveIsRecordedInTheDiagnostics) {
  gui_settings("paranoid", 0);
  const fs::path file = home_.path() / "kept.bin";
  std::ofstream(file, std::ios::binary) << random_bytes(1u << 20, 77);
  const std::string code = "GUILEDGERABCDEFGHJKLMNPQRSTUV2";
  auto send = serve(file, code, 0);
  ASSERT_TRUE(send);
  std::string window;
  auto run = receive_all(code, window, *send);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->wait_frame([](const nlohmann::json& f) { return has_text(f, look_word("client.saved")); }, 60s).has_value())
      << run->frames().back().dump().substr(0, 3000);
  EXPECT_EQ(slurp(home_.path() / "gui-out" / "kept.bin"), slurp(file));
  // The sender goes: the link's session ends, and its rows are written.
  send->kill();
  (void)send->wait(30s);
  ASSERT_TRUE(press_keys(display(), window, {"ctrl+comma"}));
  auto section = run->wait_frame([](const nlohmann::json& f) {
    return fitted(f) && f["page"] == "settings" && item_of(f, "choice", look_word("settings.sec_security")) != nullptr;
  }, 10s);
  ASSERT_TRUE(section.has_value()) << run->frames().back().dump().substr(0, 3000);
  ASSERT_TRUE(click_item(display(), window, *item_of(*section, "choice", look_word("settings.sec_security"))));
  // The longer of the words before and after the count of each sentence (" record(s) of this
  // run are held in memory only…", " record(s) · " in English).
  const auto beside_count = [](const std::string& key) {
    const std::string text = look_word(key);
    const std::size_t at = text.find("{n}"), from = at + 3;
    const std::string before = text.substr(0, at), after = text.substr(from, text.find('{', from) - from);
    return before.size() > after.size() ? before : after;
  };
  const std::string unsaved = beside_count("settings.diagnostics_unsaved"),
                    stored = beside_count("settings.diagnostics_summary");
  auto counted = run->wait_frame([&](const nlohmann::json& f) { return has_text(f, unsaved); }, 20s);
  EXPECT_TRUE(counted.has_value()) << frame_texts(*run);
  EXPECT_FALSE(has_text(run->frames().back(), stored)) << "records counted as kept on the device";
  EXPECT_TRUE(run->screenshot("settings_diagnostics_after_receive" + look_suffix()).has_value());
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing
