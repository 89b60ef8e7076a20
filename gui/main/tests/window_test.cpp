// nilvo_gui in a real window under Xvfb: the program as a user starts it.
#include "gui/main/tests/screen_capture.hpp"
#include "gui/main/tests/window_fixture.hpp"

#include "auth/token_store.hpp"
#include "core/account_key_memory.hpp"
#include "core/profile_key.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCode26 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

class Window : public XvfbTest {
 protected:
  testkit::ScratchDir home_{"nilvo-gui-window"};
};

// A fresh configuration root: the window "nilvo" maps within 5 s at 1280 x 940; a second
// instance runs beside it; SIGTERM ends both with status 0, and neither writes gui_settings.json
// since nothing changed, and without a complaint from the window system. The launcher entry names the program as the nilvo:// handler;
// the configuration root is 0700 and the trace file 0600; no hook of the composition is unset.
TEST_F(Window, MapsFittedTwoInstancesRunAndEndCleanly) {
  GuiRun first(display(), home_.path(), {}, "first");
  ASSERT_TRUE(first.started());
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << first.child().err();
  EXPECT_EQ(window_size(display(), ids[0]), (std::pair{1280, 940}));

  GuiRun second(display(), home_.path(), {}, "second");
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(testkit::eventually([&] { return nilvo_windows(display(), 5s).size() == 2; }, 20s));
  ASSERT_TRUE(first.wait_frame([](const nlohmann::json&) { return true; }).has_value());
  ASSERT_TRUE(second.wait_frame([](const nlohmann::json&) { return true; }).has_value());

  EXPECT_EQ(first.terminate(), 0) << first.child().err();
  EXPECT_EQ(second.terminate(), 0) << second.child().err();
  // Work that asks for a frame while the window closes finds it gone quietly.
  EXPECT_EQ(first.child().err().find("nilvo: window:"), std::string::npos) << first.child().err();
  EXPECT_EQ(second.child().err().find("nilvo: window:"), std::string::npos) << second.child().err();
  // The program composed every routine it calls (main names any left unset).
  EXPECT_EQ(first.child().err().find("nilvo: composition:"), std::string::npos) << first.child().err();
  EXPECT_FALSE(fs::exists(first.config_root() / "gui_settings.json"));
  EXPECT_FALSE(fs::exists(second.config_root() / "gui_settings.json"));
  EXPECT_TRUE(fs::exists(first.config_root() / "imgui.ini"));  // the toolkit's file: not the working folder
  // The configuration root is private (the fixture made it as the umask allows), and so is the
  // trace, which holds the code field.
  EXPECT_EQ(fs::status(first.config_root()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(first.trace_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const fs::path entry = first.data_home() / "applications" / "nilvo.desktop";
  ASSERT_TRUE(fs::exists(entry));
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("MimeType=x-scheme-handler/nilvo;"), std::string::npos);
  EXPECT_NE(text.find(std::string("Exec=\"") + NILVO_GUI_PATH + "\" %u"), std::string::npos);
  EXPECT_TRUE(fs::exists(first.data_home() / "icons" / "hicolor" / "64x64" / "apps" / "nilvo.png"));
  auto valid = testkit::run_command({"desktop-file-validate", entry.string()});
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(valid->status, 0) << valid->out << valid->err;
}

// --help prints the usage and ends at once, with no window (nor a display: it asks for none).
TEST_F(Window, HelpPrintsTheUsageWithoutAWindow) {
  auto run = testkit::run_command({NILVO_GUI_PATH, "--help"}, {{"DISPLAY", display()}, {"HOME", home_.path().string()}});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 0) << run->err;
  EXPECT_TRUE(run->out.starts_with("nilvo_gui [<file or folder>...]")) << run->out;
  EXPECT_NE(run->out.find("-h, --help"), std::string::npos) << run->out;
  EXPECT_TRUE(nilvo_windows(display(), 1s).empty()) << "a window opened";
  // --version: the version line, and no window either.
  run = testkit::run_command({NILVO_GUI_PATH, "--version"}, {{"DISPLAY", display()}, {"HOME", home_.path().string()}});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 0) << run->err;
  EXPECT_TRUE(run->out.starts_with("nilvo_gui 0.")) << run->out;
  EXPECT_TRUE(nilvo_windows(display(), 1s).empty()) << "--version opened a window";
}

// The engine's lines reach the window's standard error as nilvo and nilvod print them: here the
// profile unlock's, which opens a signed-in profile with the account key a fetch a moment ago kept
// in the session's keyring (no hub is asked) and cannot read its storage list.
TEST_F(Window, TheEnginesLinesReachStandardError) {
  const fs::path root = home_.path() / "engine-config";
  const std::string hub = "ws://127.0.0.1:9/ws";  // nothing listens there
  fs::create_directories(home_.path() / "engine-keychain");
  auth::Stored signed_in;
  signed_in.refresh_token = "refresh";
  signed_in.subject = "engine-user";
  signed_in.username = "engine";
  signed_in.issuer = "http://127.0.0.1:9";
  signed_in.client_id = "nilvo-native";
  ASSERT_TRUE(platform::FileKeychain(home_.path() / "engine-keychain").write("nilvo.auth", "tokens",
                                                                              auth::write_stored(signed_in)));
  // The account's profile folder as the window finds it, and the key kept for it.
  ::setenv("NILVO_CONFIG_ROOT", root.c_str(), 1);
  core::set_active_account("engine-user");
  const fs::path profile = core::profile_dir().value();
  core::KeyBytes key{};
  key.fill(5);
  core::keep_account_key(core::AccountKey(key, 1, std::string("engine-user")), "http://127.0.0.1:9/tag");
  const bool kept = core::kept_account_key("engine-user", "http://127.0.0.1:9/tag").has_value();
  core::set_active_account(std::nullopt);
  ::unsetenv("NILVO_CONFIG_ROOT");
  struct Dropped {
    fs::path root;
    ~Dropped() {
      ::setenv("NILVO_CONFIG_ROOT", root.c_str(), 1);
      core::drop_account_key("engine-user");
      ::unsetenv("NILVO_CONFIG_ROOT");
    }
  } dropped{root};
  if (!kept) GTEST_SKIP() << "no kernel keyring to keep the account key in";
  const std::string settings = R"({"signal": ")" + hub + R"(", "security_profile": "standard"})";
  std::ofstream(root / "gui_settings.json") << settings;
  std::ofstream(profile / "gui_settings.json") << settings;
  std::ofstream(profile / "s3_profiles.json") << "not a list";

  GuiRun run(display(), home_.path(), {}, "engine");
  ASSERT_TRUE(run.started());
  EXPECT_TRUE(testkit::eventually([&] { return run.child().err().find("nilvo: secrets migration: ") != std::string::npos; },
                                  60s))
      << run.child().err();
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

TEST_F(Window, LinkOpensReceiveWithTheCode) {
  GuiRun run(display(), home_.path(), {"nilvo://receive/" + kCode26});
  ASSERT_TRUE(run.started());
  auto frame = run.wait_frame([](const nlohmann::json& f) { return f["page"] == "receive"; });
  ASSERT_TRUE(frame.has_value()) << run.child().err();
  EXPECT_EQ((*frame)["code"], kCode26);
  EXPECT_TRUE(has_item(*frame, "button", "Paste code and receive"));
  EXPECT_EQ(run.terminate(), 0);
}

TEST_F(Window, FilesAndFoldersOpenSendWithBoth) {
  const fs::path file = home_.path() / "report.pdf";
  const fs::path folder = home_.path() / "photos";
  std::ofstream(file) << "x";
  fs::create_directories(folder);
  GuiRun run(display(), home_.path(), {file.string(), (home_.path() / "missing").string(), folder.string()});
  auto frame = run.wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; });
  ASSERT_TRUE(frame.has_value()) << run.child().err();
  EXPECT_EQ((*frame)["send_paths"], (nlohmann::json{file.string(), folder.string()}));
  EXPECT_EQ((*frame)["code"].get<std::string>().size(), 30u);
  EXPECT_EQ(run.terminate(), 0);
}

// Five Escape presses typed at once all reach the frames' key log (ImGui 1.86's own key state
// saw four of five).
TEST_F(Window, EveryKeyPressReachesTheKeyLog) {
  GuiRun run(display(), home_.path());
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json&) { return true; }).has_value());
  ASSERT_TRUE(press_keys(display(), ids[0], {"Escape", "Escape", "Escape", "Escape", "Escape"}));
  int escapes = 0;
  EXPECT_TRUE(testkit::eventually([&] {
    escapes = 0;
    for (const auto& f : run.frames()) {
      for (const auto& k : f["keys"]) escapes += k == 256;
    }
    return escapes >= 5;
  }, 20s));
  EXPECT_EQ(escapes, 5);
  EXPECT_EQ(run.terminate(), 0);
}

// Nothing moves: after the window settles no frame is drawn over 10 s, and the process uses
// under 1 % of a core.
TEST_F(Window, IdleDrawsNothing) {
  GuiRun run(display(), home_.path());
  ASSERT_FALSE(nilvo_windows(display(), 5s).empty()) << run.child().err();
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json&) { return true; }).has_value());
  std::this_thread::sleep_for(2s);
  const std::size_t before = run.frames().size();
  const auto ticks_before = cpu_ticks(run.pid());
  std::this_thread::sleep_for(10s);
  const auto ticks_after = cpu_ticks(run.pid());
  EXPECT_EQ(run.frames().size(), before);
  ASSERT_TRUE(ticks_before && ticks_after);
  const long hz = ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(*ticks_after - *ticks_before, hz * 10 / 100) << "ticks over 10 s";
  EXPECT_EQ(run.terminate(), 0);
}

// A window made smaller or larger is drawn at its new size at once, with no pointer or key
// event to wake it, also where the X server keeps the old picture and sends no Expose for a
// smaller size (the bit gravity some window managers leave): every size is a traced frame within
// 3 s, and the screen then shows the window's picture of the last one.
TEST_F(Window, AResizedWindowIsDrawnAtItsNewSizeWithoutInput) {
  GuiRun run(display(), home_.path());
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  const auto sized = [](int w, int h) {
    return [w, h](const nlohmann::json& f) { return f["window"][0] == w && f["window"][1] == h; };
  };
  ASSERT_TRUE(run.wait_frame(sized(1280, 940)).has_value()) << run.child().err();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(keep_picture_on_resize(display(), ids[0]));
  for (const auto& [w, h] : {std::pair{1100, 800}, {1000, 700}, {950, 650}, {1200, 900}, {920, 610}, {1280, 940},
                             {900, 600}}) {
    ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", ids[0], std::to_string(w), std::to_string(h)}));
    EXPECT_TRUE(run.wait_frame(sized(w, h), 3s).has_value()) << w << " x " << h << ": no frame at the new size";
  }
  std::this_thread::sleep_for(1s);
  const auto seen = screen_image(display(), ids[0]);
  ASSERT_TRUE(seen.has_value());
  const auto shot = run.screenshot("resized-900");
  ASSERT_TRUE(shot.has_value());
  const auto unlike = pixels_unlike(*seen, *shot);
  ASSERT_TRUE(unlike.has_value()) << "the screen's size is not the picture's";
  EXPECT_EQ(unlike->count, 0u) << "pixels on the screen unlike the picture, within [" << unlike->x0 << ", " << unlike->y0
                               << ", " << unlike->x1 << ", " << unlike->y1 << ")";
  EXPECT_EQ(run.terminate(), 0);
}

// The screenshot as a user sees it: the dark palette by default, the light one from the
// settings; Ukrainian from the settings. The PNGs stay under the build tree.
TEST_F(Window, ThemeAndLanguageFromTheSettings) {
  {
    // A profile that chose its security level: no modal over the page.
    fs::create_directories(home_.path() / "dark-config");
    std::ofstream(home_.path() / "dark-config" / "gui_settings.json") << R"({"security_profile": "standard"})";
    GuiRun dark(display(), home_.path(), {"nilvo://receive/" + kCode26}, "dark");
    ASSERT_TRUE(dark.wait_frame([](const nlohmann::json& f) { return f["page"] == "receive"; }).has_value());
    auto shot = dark.screenshot("window-dark");
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(png_pixel(*shot, 640, 600), (std::array<int, 4>{32, 32, 32, 255}));
    EXPECT_EQ(dark.terminate(), 0);
  }
  // A configuration root whose settings file asks for the light theme and Ukrainian.
  fs::create_directories(home_.path() / "light-config");
  std::ofstream(home_.path() / "light-config" / "gui_settings.json") << R"({"theme": "light", "language": "uk", "security_profile": "standard"})";
  GuiRun again(display(), home_.path(), {"nilvo://receive/" + kCode26}, "light");
  auto frame = again.wait_frame([](const nlohmann::json& f) { return has_item(f, "button", "Вставити код і отримати"); });
  ASSERT_TRUE(frame.has_value()) << again.child().err();
  EXPECT_FALSE((*frame)["dark"].get<bool>());
  auto shot = again.screenshot("window-light-uk");
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(png_pixel(*shot, 640, 600), (std::array<int, 4>{243, 246, 251, 255}));
  EXPECT_EQ(again.terminate(), 0);
}

bool has_dialog(const nlohmann::json& frame, const std::string& title) {
  for (const auto& d : frame["dialogs"]) {
    if (d == title) return true;
  }
  return false;
}

const nlohmann::json* find_item(const nlohmann::json& frame, const std::string& kind, const std::string& text) {
  for (const auto& item : frame["items"]) {
    if (item["kind"] == kind && item["text"] == text) return &item;
  }
  return nullptr;
}

// The last frame drawn after every key pressed so far reached the window (its trace counts them).
std::optional<nlohmann::json> after_escapes(GuiRun& run, int escapes) {
  std::optional<nlohmann::json> last;
  const bool seen = testkit::eventually([&] {
    int n = 0;
    auto frames = run.frames();
    for (const auto& f : frames) {
      for (const auto& k : f["keys"]) n += k == 256;
    }
    if (n < escapes || frames.empty()) return false;
    last = frames.back();
    return true;
  }, 20s);
  if (!seen) return std::nullopt;
  std::this_thread::sleep_for(300ms);  // the frame after the last press
  auto frames = run.frames();
  return frames.empty() ? last : std::optional<nlohmann::json>(frames.back());
}

// Escape closes what may be dismissed and never the questions that must be answered: the
// security level of a fresh profile stays until Continue; with a SAS question, the firewall and
// the connection window open, one Escape closes both tool windows and the SAS dialog stays
// through more presses until it is answered; the stop confirmation closes on Escape.
TEST_F(Window, ModalsWithEscape) {
  {
    GuiRun fresh(display(), home_.path(), {}, "fresh");
    const auto ids = nilvo_windows(display(), 5s);
    ASSERT_EQ(ids.size(), 1u) << fresh.child().err();
    ASSERT_TRUE(fresh.wait_frame([](const nlohmann::json& f) { return has_dialog(f, "Choose your security level"); })
                    .has_value());
    ASSERT_TRUE(fresh.screenshot("modal-security").has_value());
    ASSERT_TRUE(press_keys(display(), ids[0], {"Escape", "Escape", "Escape"}));
    auto frame = after_escapes(fresh, 3);
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(has_dialog(*frame, "Choose your security level"));
    const auto* go_on = find_item(*frame, "button", "Continue");
    ASSERT_NE(go_on, nullptr);
    ASSERT_TRUE(click_item(display(), ids[0], *go_on));
    EXPECT_TRUE(fresh.wait_frame([](const nlohmann::json& f) { return f["dialogs"].empty(); }).has_value());
    EXPECT_EQ(fresh.terminate(), 0);
    // The choice is the profile's now.
    std::ifstream saved(fresh.config_root() / "gui_settings.json");
    auto written = nlohmann::json::parse(saved, nullptr, false);
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written.value("security_profile", ""), "standard");
  }
  fs::create_directories(home_.path() / "asked-config");
  std::ofstream(home_.path() / "asked-config" / "gui_settings.json") << R"({"security_profile": "standard"})";
  GuiRun asked(display(), home_.path(), {}, "asked", {{"NILVO_GUI_TEST_MODALS", "sas,firewall,connection"}});
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << asked.child().err();
  auto all = asked.wait_frame([](const nlohmann::json& f) {
    return has_dialog(f, "Verify the security code") && has_dialog(f, "Firewall") && has_dialog(f, "Connection");
  });
  ASSERT_TRUE(all.has_value()) << asked.child().err();
  EXPECT_TRUE(has_item(*all, "sas_code", "4821-0937"));
  ASSERT_TRUE(asked.screenshot("modal-sas-and-tools").has_value());
  ASSERT_TRUE(press_keys(display(), ids[0], {"Escape"}));
  auto frame = after_escapes(asked, 1);
  ASSERT_TRUE(frame.has_value());
  EXPECT_FALSE(has_dialog(*frame, "Firewall"));
  EXPECT_FALSE(has_dialog(*frame, "Connection"));
  EXPECT_TRUE(has_dialog(*frame, "Verify the security code"));
  ASSERT_TRUE(press_keys(display(), ids[0], {"Escape", "Escape"}));
  frame = after_escapes(asked, 3);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(has_dialog(*frame, "Verify the security code"));
  ASSERT_TRUE(asked.screenshot("modal-sas").has_value());
  const auto* match = find_item(*frame, "button", "Codes match \xE2\x80\x94 continue");
  ASSERT_NE(match, nullptr);
  ASSERT_TRUE(click_item(display(), ids[0], *match));
  EXPECT_TRUE(asked.wait_frame([](const nlohmann::json& f) { return f["dialogs"].empty(); }).has_value());
  EXPECT_EQ(asked.terminate(), 0);

  fs::create_directories(home_.path() / "stop-config");
  std::ofstream(home_.path() / "stop-config" / "gui_settings.json") << R"({"security_profile": "standard"})";
  GuiRun stop(display(), home_.path(), {}, "stop", {{"NILVO_GUI_TEST_MODALS", "stop"}});
  const auto stop_ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(stop_ids.size(), 1u);
  ASSERT_TRUE(stop.wait_frame([](const nlohmann::json& f) { return has_dialog(f, "Stop current transfer?"); })
                  .has_value());
  ASSERT_TRUE(press_keys(display(), stop_ids[0], {"Escape"}));
  EXPECT_TRUE(stop.wait_frame([](const nlohmann::json& f) { return f["dialogs"].empty(); }).has_value());
  EXPECT_EQ(stop.terminate(), 0);
}

// The last frame drawn after `presses` key presses (of any key) reached the window.
std::optional<nlohmann::json> after_presses(GuiRun& run, std::size_t presses) {
  const bool seen = testkit::eventually([&] {
    std::size_t n = 0;
    for (const auto& f : run.frames()) n += f["keys"].size();
    return n >= presses;
  }, 20s);
  if (!seen) return std::nullopt;
  std::this_thread::sleep_for(300ms);  // the frames after the last press
  auto frames = run.frames();
  return frames.empty() ? std::nullopt : std::optional<nlohmann::json>(frames.back());
}

// While a modal is open it takes every key: the keyboard moves and presses inside the dialog,
// and nothing behind the dimmed layer reacts. Over a fresh profile's start page, Tab, the arrows
// and typed letters keep the focus inside the dialog, and Space then presses the dialog's control:
// the page's "Show this page at startup" box (and the rail's Start entry it governs) stays as it
// was; over the receive page, an arrow and Space press the SAS
// dialog's focused button, not a button of the page (no receive starts).
TEST_F(Window, AModalTakesEveryKey) {
  GuiRun fresh(display(), home_.path(), {}, "modal-keys");
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << fresh.child().err();
  ASSERT_TRUE(fresh.wait_frame([](const nlohmann::json& f) {
                     return has_dialog(f, "Choose your security level") && f["page"] == "start" &&
                            find_item(f, "checkbox", "Show this page at startup") != nullptr;
                   }).has_value())
      << frame_texts(fresh);
  // Tab, the arrows and letters move inside the dialog: the keyboard's focus (the frame's
  // "focus") never lands on the box behind it.
  const std::vector<std::string> moves = {"Tab", "Tab", "Down", "Tab", "Tab", "Tab", "Down", "Down",
                                          "shift+Tab", "x", "Down", "Tab"};
  ASSERT_TRUE(press_keys(display(), ids[0], moves));
  auto frame = after_presses(fresh, moves.size());
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(has_dialog(*frame, "Choose your security level"));
  EXPECT_EQ((*frame)["page"], "start");
  for (const auto& f : fresh.frames()) {
    const auto* box = find_item(f, "checkbox", "Show this page at startup");
    if (!box || !f["focus"].is_array()) continue;
    EXPECT_NE(f["focus"], (*box)["rect"]) << "frame " << f["frame"] << ": the focus went behind the dialog";
  }
  EXPECT_TRUE((*frame)["focus"].is_array()) << "Tab gave no control of the dialog the focus";
  ASSERT_TRUE(fresh.screenshot("modal-keys-security").has_value());
  // The page shortcuts wait too: Ctrl with a digit or a comma switches no page behind the dialog.
  const std::vector<std::string> shortcuts = {"ctrl+2", "ctrl+3", "ctrl+5", "ctrl+7", "ctrl+comma", "ctrl+KP_4"};
  const std::size_t drawn = fresh.frames().size();
  ASSERT_TRUE(press_keys(display(), ids[0], shortcuts));
  frame = after_presses(fresh, moves.size() + shortcuts.size());
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(has_dialog(*frame, "Choose your security level"));
  const auto since = fresh.frames();
  for (std::size_t i = drawn; i < since.size(); ++i) {
    ASSERT_EQ(since[i]["page"], "start") << "a shortcut switched the page behind the dialog";
  }
  // Space presses the dialog's focused control (a level, or Continue), never the box behind it.
  ASSERT_TRUE(press_keys(display(), ids[0], {"space"}));
  frame = after_presses(fresh, moves.size() + shortcuts.size() + 1);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(find_item(*frame, "nav", "Start") != nullptr || find_item(*frame, "nav-selected", "Start") != nullptr)
      << "a key behind the dialog cleared the start page's box";
  // The dialog's own keyboard answers it (Enter, if Space did not already).
  if (has_dialog(*frame, "Choose your security level")) {
    ASSERT_TRUE(press_keys(display(), ids[0], {"Return"}));
  }
  ASSERT_TRUE(fresh.wait_frame([](const nlohmann::json& f) { return f["dialogs"].empty(); }).has_value());
  // With the dialog answered the shortcuts act again.
  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+2"}));
  EXPECT_TRUE(fresh.wait_frame([](const nlohmann::json& f) { return f["page"] == "receive"; }).has_value());
  EXPECT_EQ(fresh.terminate(), 0);
  std::ifstream saved(fresh.config_root() / "gui_settings.json");
  auto written = nlohmann::json::parse(saved, nullptr, false);
  ASSERT_TRUE(written.is_object());
  EXPECT_TRUE(written.value("show_start_page", true));

  fs::create_directories(home_.path() / "sas-keys-config");
  std::ofstream(home_.path() / "sas-keys-config" / "gui_settings.json") << R"({"security_profile": "standard"})";
  GuiRun asked(display(), home_.path(), {"nilvo://receive/" + kCode26}, "sas-keys", {{"NILVO_GUI_TEST_MODALS", "sas"}});
  const auto asked_ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(asked_ids.size(), 1u) << asked.child().err();
  ASSERT_TRUE(asked.wait_frame([](const nlohmann::json& f) {
                     return has_dialog(f, "Verify the security code") && f["page"] == "receive";
                   }).has_value())
      << frame_texts(asked);
  ASSERT_TRUE(asked.screenshot("modal-keys-sas").has_value());
  // An arrow shows the keyboard's focus, Space presses the focused button: the dialog's first (the
  // safe answer), not one of the page's.
  ASSERT_TRUE(press_keys(display(), asked_ids[0], {"Down", "space"}));
  frame = after_presses(asked, 2);
  ASSERT_TRUE(frame.has_value());
  EXPECT_FALSE(has_dialog(*frame, "Verify the security code")) << "Space did not answer the SAS dialog";
  EXPECT_EQ((*frame)["code"], kCode26);
  for (const auto& f : asked.frames()) {
    ASSERT_FALSE(has_item(f, "status", "Connecting")) << "a key behind the SAS dialog started a receive";
  }
  EXPECT_EQ(asked.terminate(), 0);
}

// The settings page in a real window: opened with Ctrl+comma, a change made there is in
// gui_settings.json as `nilvo config get` reads it; a key `nilvo config set` wrote while the
// window runs survives the window's next save; the "Send with Nilvo" and autostart entries come
// and go with their check boxes and pass desktop-file-validate.
TEST_F(Window, SettingsPageChangesReadBackThroughConfigGet) {
  fs::create_directories(home_.path() / "settings-config");
  std::ofstream(home_.path() / "settings-config" / "gui_settings.json")
      << R"({"security_profile": "standard", "show_start_page": false})";
  GuiRun run(display(), home_.path(), {}, "settings");
  const auto ids = nilvo_windows(display(), 20s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  const testkit::EnvList env = {{"NILVO_CONFIG_ROOT", run.config_root().string()},
                                {"NILVO_KEYCHAIN_DIR", (home_.path() / "settings-keychain").string()},
                                {"HOME", home_.path().string()}};
  auto config = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {NILVO_CLI_PATH, "config"});
    auto out = testkit::run_command(args, env);
    return out && out->status == 0 ? out->out : std::string("(failed)");
  };
  auto item = [&](const std::string& kind, const std::string& text) -> std::optional<nlohmann::json> {
    auto frame = run.wait_frame([&](const nlohmann::json& f) { return has_item(f, kind, text); });
    if (!frame) return std::nullopt;
    for (const auto& i : (*frame)["items"]) {
      if (i["kind"] == kind && i["text"] == text) return i;
    }
    return std::nullopt;
  };
  auto click = [&](const std::string& kind, const std::string& text) {
    auto found = item(kind, text);
    return found && click_item(display(), ids[0], *found);
  };

  ASSERT_TRUE(run.wait_frame([](const nlohmann::json&) { return true; }).has_value()) << run.child().err();
  // Under load the window may not take the focus at the first try: press until the page shows.
  EXPECT_TRUE(testkit::eventually([&] {
    (void)press_keys(display(), ids[0], {"ctrl+comma"});
    return run.wait_frame([](const nlohmann::json& f) { return f["page"] == "settings"; }, 2s).has_value();
  }, 20s)) << run.child().err();
  ASSERT_TRUE(click("choice", "Connection"));
  ASSERT_TRUE(click("checkbox", "Allow 1-to-many (one code)"));
  EXPECT_TRUE(testkit::eventually([&] { return config({"get", "allow_fanout"}) == "true\n"; }, 10s));
  auto shot = run.screenshot("settings-connection");
  ASSERT_TRUE(shot.has_value());

  EXPECT_EQ(config({"set", "bandwidth_mbps", "55"}), "bandwidth_mbps=55\n");
  ASSERT_TRUE(click("choice", "General"));
  ASSERT_TRUE(click("checkbox", "Automatically resume transfers when the app starts"));
  EXPECT_TRUE(testkit::eventually([&] { return config({"get", "resume_on_start"}) == "true\n"; }, 10s));
  EXPECT_EQ(config({"get", "bandwidth_mbps"}), "55.0\n");
  EXPECT_EQ(config({"get", "allow_fanout"}), "true\n");
  ASSERT_TRUE(click("choice", "Light"));
  EXPECT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["dark"] == false; }));
  EXPECT_TRUE(testkit::eventually([&] { return config({"get", "theme"}) == "light\n"; }, 10s));

  const fs::path send_with = run.data_home() / "applications" / "nilvo-send.desktop";
  const fs::path autostart = home_.path() / ".config" / "autostart" / "nilvo.desktop";
  ASSERT_TRUE(click("checkbox", "Offer “Send with Nilvo” for files and folders"));
  ASSERT_TRUE(click("checkbox", "Automatically start Nilvo on login"));
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(send_with) && fs::exists(autostart); }, 10s));
  shot = run.screenshot("settings-general-light");
  ASSERT_TRUE(shot.has_value());
  for (const auto& entry : {send_with, autostart}) {
    auto valid = testkit::run_command({"desktop-file-validate", entry.string()});
    ASSERT_TRUE(valid.has_value());
    EXPECT_EQ(valid->status, 0) << entry << valid->out << valid->err;
  }
  std::ifstream in(send_with);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exec=\"" + fs::canonical(NILVO_GUI_PATH).string() + "\" %F\n"), std::string::npos) << text;
  ASSERT_TRUE(click("checkbox", "Offer “Send with Nilvo” for files and folders"));
  ASSERT_TRUE(click("checkbox", "Automatically start Nilvo on login"));
  EXPECT_TRUE(testkit::eventually([&] { return !fs::exists(send_with) && !fs::exists(autostart); }, 10s));
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
  EXPECT_EQ(config({"get", "bandwidth_mbps"}), "55.0\n");
  EXPECT_EQ(config({"get", "resume_on_start"}), "true\n");
}

}  // namespace
}  // namespace nilvo::gui::testing
