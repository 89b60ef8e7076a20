// The storage page's integrations and browser in a real window under Xvfb: the "Not connected"
// card, the bucket created from its row, the More actions menu that waits (greyed, with its
// reason on hover) while an upload held at a relay runs and opens the editor once it is
// cancelled; a local folder sorted by size, searched after Ctrl+F, its folder opened and left by
// the breadcrumb, a download into a folder chosen with "…", and the removal through its dialog.
// Then the page's views shot in English and Ukrainian, dark and light, at two window sizes.
#include "gui/main/tests/window_fixture.hpp"

#include "gui/main/tests/storage_rows.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "tests/e2e/holding_proxy.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/text_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::write_text_making_folders;
using namespace std::chrono_literals;
using Json = nlohmann::json;

int port_of(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

class BrowserWindow : public XvfbTest {
 protected:
  testkit::EnvList prepare(const std::string& name, const std::string& settings) {
    const fs::path config = home_.path() / (name + "-config");
    fs::create_directories(config);
    fs::create_directories(downloads(name));
    std::ofstream(config / "gui_settings.json") << R"({"show_start_page": false, "security_profile": "standard", )"
                                                << settings << R"("s3_dest_dir": ")" << downloads(name).string()
                                                << R"("})";
    const fs::path picker = home_.path() / (name + "-picker.sh");
    std::ofstream(picker) << "#!/bin/sh\ncat '" << pick_file(name).string() << "'\n";
    fs::permissions(picker, fs::perms::owner_all);
    return {{"NILVO_PICKER_CMD", picker.string()}};
  }
  testkit::EnvList cli_env(const std::string& name) const {
    return {{"NILVO_CONFIG_ROOT", (home_.path() / (name + "-config")).string()},
            {"NILVO_KEYCHAIN_DIR", (home_.path() / (name + "-keychain")).string()},
            {"HOME", home_.path().string()}};
  }
  fs::path downloads(const std::string& name) const { return home_.path() / (name + "-downloads"); }
  fs::path pick_file(const std::string& name) const { return home_.path() / (name + "-pick.txt"); }
  void pick(const std::string& name, const fs::path& path) const { std::ofstream(pick_file(name)) << path.string() << "\n"; }
  void cli(const testkit::EnvList& env, std::vector<std::string> args) {
    args.insert(args.begin(), NILVO_CLI_PATH);
    auto r = testkit::run_command(args, env);
    ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
  }
  void open_page(GuiRun& run) {
    const auto ids = nilvo_windows(display(), 5s);
    ASSERT_EQ(ids.size(), 1u) << run.child().err();
    window_ = ids[0];
    ASSERT_TRUE(run.wait_frame([](const Json& f) { return f["page"] == "send"; })) << run.child().err();
    ASSERT_TRUE(press_keys(display(), window_, {"ctrl+4"}));
  }
  std::optional<Json> wait(GuiRun& run, const std::string& kind, const std::string& text,
                           std::chrono::milliseconds within = 30s) {
    return run.wait_frame([&](const Json& f) { return item_of(f, kind, text) != nullptr; }, within);
  }
  // Waits for the item, then clicks it where a later frame drew it.
  bool click(GuiRun& run, const std::string& kind, const std::string& text) {
    if (!wait(run, kind, text)) return false;
    std::this_thread::sleep_for(300ms);
    auto frame = wait(run, kind, text, 5s);
    return frame && click_item(display(), window_, *item_of(*frame, kind, text));
  }
  static double top_of(const Json& frame, const std::string& kind, const std::string& text) {
    const Json* item = item_of(frame, kind, text);
    return item == nullptr ? -1 : (*item)["rect"][1].get<double>();
  }
  static std::string texts(GuiRun& run) {
    const auto frames = run.frames();
    if (frames.empty()) return "no frame";
    std::string out;
    for (const auto& item : frames.back()["items"])
      if (item["kind"] != "nav" && item["kind"] != "status") out += std::string(item["kind"]) + ":" + std::string(item["text"]) + " | ";
    return out;
  }

  testkit::ScratchDir home_{"nilvo-gui-browser"};
  std::string window_;
};

TEST_F(BrowserWindow, TheMenuWaitsForATransferAndTheBrowserSortsFindsChoosesAndRemoves) {
  auto server = s3::testing::S3rver::start();
  if (!server) GTEST_SKIP() << server.error();
  e2e::HoldingProxy relay(port_of((*server)->endpoint()));
  auto gui_env = prepare("menu", "");
  const auto env = cli_env("menu");
  cli(env, {"s3", "add", "--name", "box", "--provider", "minio", "--endpoint",
            "http://127.0.0.1:" + std::to_string(relay.port()), "--allow-http", "--path-style", "--access-key",
            s3::testing::kS3rverKey, "--secret", s3::testing::kS3rverKey, "--bucket", "hold-bucket"});
  const fs::path nas = home_.path() / "nas";
  write_text_making_folders(nas / "docs" / "inner.txt", "inside");
  write_text_making_folders(nas / "a.txt", "abc");
  write_text_making_folders(nas / "big.bin", std::string(900, 'b'));
  write_text_making_folders(nas / "Ärger.txt", "grr");
  cli(env, {"s3", "add", "--name", "nas", "--provider", "local-mount", "--bucket", nas.string(), "--secret", ""});
  const fs::path local = home_.path() / "up" / "blob.bin";
  write_text_making_folders(local, std::string(3 * 1024 * 1024, 'u'));
  pick("menu", local);

  GuiRun run(display(), home_.path(), {}, "menu", gui_env);
  open_page(run);
  // The first integration is chosen, not connected: its card names what is set.
  ASSERT_TRUE(wait(run, "label", "Not connected")) << texts(run);
  EXPECT_TRUE(wait(run, "label", "Endpoint", 2s));
  EXPECT_TRUE(wait(run, "badge", "box", 2s));
  ASSERT_TRUE(click(run, "button", "Connect")) << texts(run);
  ASSERT_TRUE(click(run, "button", "Create \xE2\x80\x9Chold-bucket\xE2\x80\x9D")) << texts(run);
  ASSERT_TRUE(wait(run, "button", "Disconnect")) << texts(run);
  EXPECT_TRUE(wait(run, "disabled", "hold-bucket", 10s)) << "the root crumb at the root";

  // An upload held at the relay: the menu's Edit and Remove wait and say why; Disconnect does not.
  const std::string put = "PUT /hold-bucket/blob.bin", multipart = "POST /hold-bucket/blob.bin?uploads";
  relay.hold(put);
  relay.hold(multipart);
  ASSERT_TRUE(click(run, "button", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"));
  ASSERT_TRUE(testkit::eventually([&] { return relay.waiting(put) + relay.waiting(multipart) == 1; }, 20s));
  ASSERT_TRUE(wait(run, "label", "\xE2\xAC\x86 Uploading blob.bin \xC2\xB7 box")) << texts(run);
  ASSERT_TRUE(click(run, "more-actions", "box"));
  ASSERT_TRUE(wait(run, "disabled", "Edit", 5s)) << texts(run);
  EXPECT_TRUE(wait(run, "disabled", "Remove", 2s));
  ASSERT_TRUE(click(run, "button", "Edit"));  // greyed: nothing opens; the pointer rests on it
  EXPECT_TRUE(wait(run, "tooltip", "Finish or cancel active transfers before changing this integration.", 10s))
      << texts(run);
  (void)run.screenshot("storage-menu-while-a-transfer-runs");
  EXPECT_EQ(item_of(run.frames().back(), "label", "Edit integration"), nullptr);
  EXPECT_EQ(item_of(run.frames().back(), "disabled", "Disconnect"), nullptr);
  // A click outside closes the menu; then the transfer's Cancel.
  ASSERT_TRUE(click(run, "label", "\xE2\xAC\x86 Uploading blob.bin \xC2\xB7 box"));
  ASSERT_TRUE(click(run, "button", "Cancel"));
  ASSERT_TRUE(wait(run, "label", "Transfer canceled")) << texts(run);
  relay.release(put);
  relay.release(multipart);
  // Nothing runs: Edit opens the editor.
  ASSERT_TRUE(click(run, "more-actions", "box"));
  ASSERT_TRUE(wait(run, "button", "Edit", 5s));
  EXPECT_EQ(item_of(run.frames().back(), "disabled", "Edit"), nullptr);
  ASSERT_TRUE(click(run, "button", "Edit"));
  ASSERT_TRUE(wait(run, "label", "Edit integration")) << texts(run);
  ASSERT_TRUE(press_keys(display(), window_, {"Escape"}));
  ASSERT_TRUE(wait(run, "label", "hold-bucket", 10s) || wait(run, "button", "hold-bucket", 10s)) << texts(run);

  // The list (collapsed by the connect) opened again, its badge with the connection's dot.
  ASSERT_TRUE(click(run, "button", "\xE2\x9F\xA9"));
  ASSERT_TRUE(wait(run, "badge-connected", "box")) << texts(run);
  // The local folder: chosen (the connection is reset), connected, sorted by size.
  ASSERT_TRUE(click(run, "choice", "nas"));
  ASSERT_TRUE(wait(run, "label", "Folder path")) << texts(run);
  ASSERT_TRUE(click(run, "button", "Connect"));
  ASSERT_TRUE(wait(run, "label", "\xE2\x96\xA1 big.bin")) << texts(run);
  auto before = run.frames().back();
  EXPECT_LT(top_of(before, "label", "\xE2\x96\xA1 a.txt"), top_of(before, "label", "\xE2\x96\xA1 big.bin"));
  ASSERT_TRUE(click(run, "choice", "Size"));
  auto sorted = run.wait_frame([](const Json& f) {
    return top_of(f, "label", "\xE2\x96\xA1 big.bin") >= 0 &&
           top_of(f, "label", "\xE2\x96\xA1 big.bin") < top_of(f, "label", "\xE2\x96\xA1 a.txt");
  });
  ASSERT_TRUE(sorted) << "largest first: " << texts(run);
  EXPECT_LT(top_of(*sorted, "button", "\xE2\x96\xA4 docs"), top_of(*sorted, "label", "\xE2\x96\xA1 big.bin"));
  (void)run.screenshot("storage-sorted-by-size");
  // Ctrl+F takes the keyboard to the search field.
  ASSERT_TRUE(press_keys(display(), window_, {"ctrl+f"}));
  ASSERT_TRUE(wait(run, "field-active", "##search", 5s)) << texts(run);
  ASSERT_TRUE(press_keys(display(), window_, {"b", "i", "g"}));
  ASSERT_TRUE(run.wait_frame([](const Json& f) {
    return item_of(f, "label", "\xE2\x96\xA1 big.bin") != nullptr && item_of(f, "label", "\xE2\x96\xA1 a.txt") == nullptr;
  })) << texts(run);
  // A letter finds its capital in any script, not only A to Z: "ä" finds Ärger.txt.
  ASSERT_TRUE(press_keys(display(), window_, {"ctrl+a", "BackSpace", "Adiaeresis"}));
  ASSERT_TRUE(run.wait_frame([](const Json& f) {
    return item_of(f, "label", "\xE2\x96\xA1 Ärger.txt") != nullptr && item_of(f, "label", "\xE2\x96\xA1 a.txt") == nullptr;
  })) << texts(run);
  (void)run.screenshot("storage-search-folds-case");
  ASSERT_TRUE(press_keys(display(), window_, {"ctrl+a", "BackSpace"}));
  ASSERT_TRUE(wait(run, "label", "\xE2\x96\xA1 a.txt")) << texts(run);

  // Into docs and back by the breadcrumb's root.
  ASSERT_TRUE(click(run, "button", "\xE2\x96\xA4 docs"));
  ASSERT_TRUE(wait(run, "label", "\xE2\x96\xA1 inner.txt")) << texts(run);
  EXPECT_TRUE(wait(run, "label", "docs", 2s)) << "the folder shown, as text";
  EXPECT_EQ(item_of(run.frames().back(), "disabled", nas.string()), nullptr);
  ASSERT_TRUE(click(run, "button", nas.string()));
  ASSERT_TRUE(wait(run, "label", "\xE2\x96\xA1 a.txt")) << texts(run);

  // "…" chooses the download folder; the download lands there.
  const fs::path chosen = home_.path() / "chosen";
  fs::create_directories(chosen);
  pick("menu", chosen);
  ASSERT_TRUE(click(run, "button", "download_dir.choose"));
  ASSERT_TRUE(click_row_entry(run, display(), window_, "a.txt", "\xE2\xAC\x87 Download"));
  EXPECT_TRUE(testkit::eventually([&] { return read_text(chosen / "a.txt") == "abc"; }, 20s)) << texts(run);
  EXPECT_FALSE(fs::exists(downloads("menu") / "a.txt"));

  // The removal's dialog says what goes; its button removes the saved integration (disconnected
  // first: Remove waits for the folder's download to be done, which it is).
  ASSERT_TRUE(click(run, "more-actions", "nas"));
  ASSERT_TRUE(click(run, "button", "Remove"));
  ASSERT_TRUE(wait(run, "label",
                   "Files in the storage will not be deleted. The saved connection and its stored secret will be "
                   "removed from this device."))
      << texts(run);
  (void)run.screenshot("storage-remove-dialog");
  ASSERT_TRUE(click(run, "button", "Remove integration"));
  ASSERT_TRUE(wait(run, "label", "Removed \xE2\x80\x9Cnas\xE2\x80\x9D.")) << texts(run);
  EXPECT_EQ(item_of(run.frames().back(), "choice", "nas"), nullptr);
  EXPECT_TRUE(fs::exists(nas / "a.txt")) << "the files stay";
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// The page in English and Ukrainian, dark and light, at 1280 x 940 and 800 x 600: the card of an
// integration not connected, the browser, the More actions menu and the removal dialog.
TEST_F(BrowserWindow, ThePageInTwoLanguagesAndBothThemes) {
  const fs::path nas = home_.path() / "shots";
  write_text_making_folders(nas / "photos" / "x.jpg", "x");
  write_text_making_folders(nas / "report.pdf", std::string(4096, 'r'));
  write_text_making_folders(nas / "notes.txt", "n");
  struct Look {
    std::string lang, theme, connect, remove, settings, add;
  };
  // The Ukrainian texts clicked: Connect, Remove, Connection settings, New integration.
  const std::string uk_connect = "\xD0\x9F\xD1\x96\xD0\xB4\xE2\x80\x99\xD1\x94\xD0\xB4\xD0\xBD\xD0\xB0\xD1\x82\xD0\xB8";
  const std::string uk_remove = "\xD0\x92\xD0\xB8\xD0\xBB\xD1\x83\xD1\x87\xD0\xB8\xD1\x82\xD0\xB8";
  const std::string uk_settings =
      "\xD0\x9D\xD0\xB0\xD0\xBB\xD0\xB0\xD1\x88\xD1\x82\xD1\x83\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8F "
      "\xD0\xBF\xD1\x96\xD0\xB4\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\xD0\xB5\xD0\xBD\xD0\xBD\xD1\x8F";
  const std::string uk_add = "+ \xD0\x9D\xD0\xBE\xD0\xB2\xD0\xB0 \xD1\x96\xD0\xBD\xD1\x82\xD0\xB5\xD0\xB3\xD1\x80\xD0\xB0\xD1\x86\xD1\x96\xD1\x8F";
  const Look looks[] = {{"en", "dark", "Connect", "Remove", "Connection settings", "+ New integration"},
                        {"en", "light", "Connect", "Remove", "Connection settings", "+ New integration"},
                        {"uk", "dark", uk_connect, uk_remove, uk_settings, uk_add},
                        {"uk", "light", uk_connect, uk_remove, uk_settings, uk_add}};
  for (const auto& look : looks) {
    const std::string name = look.lang + "-" + look.theme;
    auto gui_env = prepare(name, R"("language": ")" + look.lang + R"(", "theme": ")" + look.theme + R"(", )");
    const auto env = cli_env(name);
    cli(env, {"s3", "add", "--name", "nas", "--provider", "local-mount", "--bucket", nas.string(), "--secret", ""});
    cli(env, {"s3", "add", "--name", "archive", "--provider", "wasabi", "--region", "eu-central-1", "--access-key",
              "AK", "--secret", "S", "--bucket", "old-archive"});
    // A share that is not mounted, under a long path: its error wraps inside the page.
    const fs::path gone = home_.path() / "unmounted-network-share-of-the-office" / "projects" / "archive-2026" /
                          "quarterly-reports-and-the-scans-that-go-with-them" / "kept-for-the-auditors";
    cli(env, {"s3", "add", "--name", "gone", "--provider", "local-mount", "--bucket", gone.string(), "--secret", ""});
    GuiRun run(display(), home_.path(), {}, name, gui_env);
    open_page(run);
    ASSERT_TRUE(wait(run, "badge", "archive")) << texts(run);
    std::this_thread::sleep_for(500ms);
    (void)run.screenshot("storage-" + name + "-not-connected-1280");
    ASSERT_TRUE(click(run, "button", look.connect)) << texts(run);
    ASSERT_TRUE(wait(run, "label", "\xE2\x96\xA1 report.pdf")) << texts(run);
    std::this_thread::sleep_for(500ms);
    (void)run.screenshot("storage-" + name + "-browser-1280");
    ASSERT_TRUE(click(run, "header", look.settings));
    std::this_thread::sleep_for(500ms);
    (void)run.screenshot("storage-" + name + "-settings-1280");
    ASSERT_TRUE(click(run, "header", look.settings));  // closed again
    ASSERT_TRUE(click(run, "row-menu", "report.pdf"));
    std::this_thread::sleep_for(500ms);
    (void)run.screenshot("storage-" + name + "-row-menu-1280");
    ASSERT_TRUE(click(run, "label", "\xE2\x96\xA1 notes.txt"));  // closes the menu
    ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", window_, "800", "600"}).has_value());
    ASSERT_TRUE(run.wait_frame([](const Json& f) { return f["window"] == Json{800.0, 600.0}; })) << texts(run);
    std::this_thread::sleep_for(500ms);
    (void)run.screenshot("storage-" + name + "-browser-800");
    ASSERT_TRUE(click(run, "more-actions", "nas"));
    std::this_thread::sleep_for(500ms);
    (void)run.screenshot("storage-" + name + "-more-actions-800");
    ASSERT_TRUE(click(run, "button", look.remove));
    std::this_thread::sleep_for(800ms);
    (void)run.screenshot("storage-" + name + "-remove-dialog-800");
    ASSERT_TRUE(press_keys(display(), window_, {"Escape"}));
    ASSERT_TRUE(click(run, "button", look.add));
    std::this_thread::sleep_for(800ms);
    (void)run.screenshot("storage-" + name + "-editor-800");
    ASSERT_TRUE(press_keys(display(), window_, {"Escape"}));
    // The missing share chosen in the list and connected: the page says the folder is not there,
    // offers to create it, and makes nothing; the long line wraps at both sizes.
    ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", window_, "1280", "940"}).has_value());
    ASSERT_TRUE(run.wait_frame([](const Json& f) { return f["window"] == Json{1280.0, 940.0}; })) << texts(run);
    if (wait(run, "button", "\xE2\x9F\xA9", 2s)) {  // the list, collapsed at the small size
      ASSERT_TRUE(click(run, "button", "\xE2\x9F\xA9")) << texts(run);
    }
    ASSERT_TRUE(click(run, "choice", "gone")) << texts(run);
    ASSERT_TRUE(click(run, "button", look.connect)) << texts(run);
    ASSERT_TRUE(run.wait_frame([&](const Json&) { return texts(run).find("no such folder: " + gone.string()) != std::string::npos; }))
        << texts(run);
    EXPECT_FALSE(fs::exists(home_.path() / "unmounted-network-share-of-the-office"));
    std::this_thread::sleep_for(500ms);
    (void)run.screenshot("storage-" + name + "-missing-folder-1280");
    ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", window_, "800", "600"}).has_value());
    ASSERT_TRUE(run.wait_frame([](const Json& f) { return f["window"] == Json{800.0, 600.0}; })) << texts(run);
    std::this_thread::sleep_for(500ms);
    (void)run.screenshot("storage-" + name + "-missing-folder-800");
    EXPECT_EQ(run.terminate(), 0) << run.child().err();
  }
}

}  // namespace
}  // namespace nilvo::gui::testing
