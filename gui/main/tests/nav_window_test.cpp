// The shell's navigation in a real window under Xvfb: shortcuts typed by xdotool, a card that
// appears and expires, a drop through the window's drop callback, the rail in Ukrainian and
// back, and the rail in both themes. The screenshots stay under the build tree.
#include "gui/main/tests/window_fixture.hpp"
#include "gui/main/tests/xdnd_source.hpp"

#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NavWindow : public XvfbTest {
 protected:
  // A configuration root whose settings file holds `json`.
  void settings(const std::string& name, const std::string& json) {
    fs::create_directories(home_.path() / (name + "-config"));
    std::ofstream(home_.path() / (name + "-config") / "gui_settings.json") << json;
  }
  testkit::ScratchDir home_{"nilvo-gui-nav"};
};

auto page_is(const std::string& page) {
  return [page](const nlohmann::json& f) { return f["page"] == page; };
}

// Ctrl with a digit (main row and keypad) and Ctrl+comma switch pages; Escape closes the page
// shown over the tabs; a click on a rail entry does what its shortcut does.
TEST_F(NavWindow, ShortcutsAndTheRailSwitchPages) {
  settings("keys", R"({"show_start_page": false, "security_profile": "standard"})");
  GuiRun run(display(), home_.path(), {}, "keys");
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame(page_is("send")).has_value()) << run.child().err();
  struct Step {
    std::vector<std::string> keys;
    const char* page;
  } steps[] = {
      {{"ctrl+2"}, "receive"},   {{"ctrl+KP_3"}, "cloud"},      {{"ctrl+4"}, "connections"},
      {{"ctrl+5"}, "activity"},  {{"Escape"}, "connections"},   {{"ctrl+comma"}, "settings"},
      {{"ctrl+7"}, "contacts"},  {{"ctrl+6"}, "speedtest"},     {{"Escape"}, "connections"},
      {{"ctrl+1"}, "send"},
  };
  for (const auto& s : steps) {
    const std::size_t before = run.frames().size();
    ASSERT_TRUE(press_keys(display(), ids[0], s.keys));
    const auto frame = run.wait_frame([&](const nlohmann::json&) { return run.frames().size() > before; }, 5s);
    EXPECT_TRUE(testkit::eventually([&] { return run.frames().back()["page"] == s.page; }, 10s))
        << s.keys[0] << " -> " << run.frames().back()["page"];
  }
  auto shot = run.screenshot("nav-send-page");
  ASSERT_TRUE(shot.has_value());
  // The rail's Storages entry, clicked.
  auto frame = run.wait_frame(page_is("send"));
  ASSERT_TRUE(frame.has_value());
  const auto* storages = item_of(*frame, "nav", "Storages");
  ASSERT_NE(storages, nullptr);
  ASSERT_TRUE(click_item(display(), ids[0], *storages));
  EXPECT_TRUE(testkit::eventually([&] { return run.frames().back()["page"] == "connections"; }, 10s));
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// The keyboard alone: Enter goes on from the first-run dialog with the level it shows; Escape on
// an open drop-down of the settings page closes the drop-down and leaves the page; on the
// receive page Tab reaches the code box and Enter there starts the receive.
TEST_F(NavWindow, TheKeyboardMovesFocusAndEnterAnswers) {
  settings("kbd", R"({"show_start_page": false})");
  GuiRun run(display(), home_.path(), {}, "kbd");
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) {
                   return std::ranges::count(f["dialogs"], nlohmann::json("Choose your security level")) > 0;
                 }).has_value());
  ASSERT_TRUE(press_keys(display(), ids[0], {"Return"}));
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["dialogs"].empty(); }, 10s).has_value())
      << run.frames().back()["dialogs"];

  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+comma"}));
  auto section = run.wait_frame([](const nlohmann::json& f) {
    return f["page"] == "settings" && item_of(f, "choice", "Connection") != nullptr;
  }, 10s);
  ASSERT_TRUE(section.has_value()) << run.frames().back().dump().substr(0, 3000);
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*section, "choice", "Connection")));
  auto frame = run.wait_frame([](const nlohmann::json& f) {
    return f["page"] == "settings" && item_of(f, "combo", "Auto (negotiate best)") != nullptr;
  }, 10s);
  ASSERT_TRUE(frame.has_value()) << run.frames().back().dump().substr(0, 3000);
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "combo", "Auto (negotiate best)")));
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return has_item(f, "choice", "AES-128-GCM"); }, 10s)
                  .has_value());
  ASSERT_TRUE(run.screenshot("nav-keyboard-dropdown").has_value());
  ASSERT_TRUE(press_keys(display(), ids[0], {"Escape"}));
  EXPECT_TRUE(run.wait_frame([](const nlohmann::json& f) { return !has_item(f, "choice", "AES-128-GCM"); }, 10s)
                  .has_value());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.frames().back()["page"], "settings") << "Escape on the drop-down closed the page";
  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+2"}));
  ASSERT_TRUE(run.wait_frame(page_is("receive")).has_value());
  const std::string code = "KBDCODEABCDEFGHJKLMNPQRSTUVWXY";
  // Tab by Tab until the code box takes the first letter (the buttons before it take the focus
  // first, and letters typed there go nowhere).
  bool in_box = false;
  for (int tabs = 0; tabs < 6 && !in_box; ++tabs) {
    ASSERT_TRUE(press_keys(display(), ids[0], {"Tab", "K"}));
    in_box = run.wait_frame([](const nlohmann::json& f) { return f["code"] == "K"; }, 1500ms).has_value();
  }
  ASSERT_TRUE(in_box) << "Tab did not reach the code box: " << run.frames().back()["code"];
  std::vector<std::string> keys;
  for (char c : code.substr(1)) keys.emplace_back(1, c);
  ASSERT_TRUE(press_keys(display(), ids[0], keys));
  EXPECT_TRUE(run.wait_frame([&](const nlohmann::json& f) { return f["code"] == code; }, 10s).has_value())
      << "Tab did not reach the code box: " << run.frames().back()["code"];
  ASSERT_TRUE(press_keys(display(), ids[0], {"Return"}));
  EXPECT_TRUE(run.wait_frame([](const nlohmann::json& f) { return has_item(f, "status", "Connecting"); }, 10s)
                  .has_value())
      << "Enter in the code box started nothing";
  ASSERT_TRUE(run.screenshot("nav-keyboard-receive").has_value());

  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// A card shows at the top right and goes 8 s later without input; the window then sleeps.
TEST_F(NavWindow, ACardAppearsAndExpires) {
  GuiRun run(display(), home_.path(), {}, "card", {{"NILVO_GUI_TEST_CARD", "Incoming files from @ana"}});
  ASSERT_FALSE(nilvo_windows(display(), 5s).empty()) << run.child().err();
  auto frame = run.wait_frame([](const nlohmann::json& f) { return has_item(f, "card", "Incoming files from @ana"); });
  ASSERT_TRUE(frame.has_value()) << run.child().err();
  const auto& r = (*item_of(*frame, "card", "Incoming files from @ana"))["rect"];
  EXPECT_NEAR(r[0].get<double>(), 1280 - 322, 1);
  EXPECT_NEAR(r[1].get<double>(), 46, 1);
  EXPECT_LE((*frame)["repaint_ms"].get<int>(), 250);
  ASSERT_TRUE(run.screenshot("nav-card").has_value());
  // Gone after 8 s with no input, and then no frame asks for another.
  EXPECT_TRUE(testkit::eventually(
      [&] {
        const auto last = run.frames().back();
        return !has_item(last, "card", "Incoming files from @ana") && last["repaint_ms"].is_null();
      },
      20s));
  const double shown_ms = (*frame)["t_ms"].get<double>();
  double gone_ms = 0;
  for (const auto& f : run.frames()) {
    if (!has_item(f, "card", "Incoming files from @ana") && f["t_ms"].get<double>() > shown_ms && gone_ms == 0) {
      gone_ms = f["t_ms"].get<double>();
    }
  }
  EXPECT_GE(gone_ms, 7500);
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// Files and a folder dragged from a drag-and-drop source of the test's own: over the Send tab
// the hint covers the window while they hover and goes when they leave; dropped there they join
// the send list in their order. On the Receive tab a drag shows no hint and a drop is ignored.
TEST_F(NavWindow, ADropOnTheSendTab) {
  const fs::path file = home_.path() / "notes.txt";
  const fs::path folder = home_.path() / "album";
  std::ofstream(file) << "notes";
  fs::create_directories(folder);
  std::ofstream(folder / "one.jpg") << "1";
  settings("drop", R"({"show_start_page": false, "security_profile": "standard"})");
  GuiRun run(display(), home_.path(), {}, "drop");
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame(page_is("send")).has_value());
  auto source = XdndSource::open(display());
  ASSERT_TRUE(source.has_value()) << source.error();
  const std::string hint = "Drop files or folders to add them";
  const auto hinted = [&](const nlohmann::json& f) { return has_item(f, "hint", hint); };
  const auto not_hinted = [&](const nlohmann::json& f) { return !has_item(f, "hint", hint); };

  // On the receive tab a drag shows nothing and a drop adds nothing.
  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+2"}));
  ASSERT_TRUE(run.wait_frame(page_is("receive")).has_value());
  ASSERT_TRUE((*source)->enter(ids[0], 640, 470));
  EXPECT_TRUE((*source)->drop({file.string()}, 10s));
  std::this_thread::sleep_for(500ms);
  for (const auto& f : run.frames()) ASSERT_FALSE(hinted(f)) << "a hint on the receive tab";
  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+1"}));
  auto frame = run.wait_frame(page_is("send"), 10s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(run.frames().back()["send_paths"].empty());

  // On the send tab the hint covers the window while items hover, and goes when they leave.
  ASSERT_TRUE((*source)->enter(ids[0], 640, 470));
  ASSERT_TRUE(run.wait_frame(hinted, 10s).has_value()) << frame_texts(run);
  ASSERT_TRUE(run.screenshot("nav-drag-hint").has_value());
  ASSERT_TRUE((*source)->leave());
  EXPECT_TRUE(testkit::eventually([&] { return not_hinted(run.frames().back()); }, 10s));
  // Dragged again and dropped: the files go to the send list in the order given, the hint goes.
  ASSERT_TRUE((*source)->enter(ids[0], 640, 470));
  ASSERT_TRUE(run.wait_frame(hinted, 10s).has_value());
  EXPECT_TRUE((*source)->drop({file.string(), folder.string()}, 10s));
  frame = run.wait_frame([](const nlohmann::json& f) { return f["send_paths"].size() == 2; });
  ASSERT_TRUE(frame.has_value()) << run.child().err();
  EXPECT_EQ((*frame)["send_paths"], (nlohmann::json{file.string(), folder.string()}));
  EXPECT_TRUE(testkit::eventually([&] { return not_hinted(run.frames().back()); }, 10s));
  // The walk ends and nothing keeps the window awake afterwards.
  EXPECT_TRUE(testkit::eventually([&] { return run.frames().back()["repaint_ms"].is_null(); }, 20s));
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// The rail in Ukrainian, then in English again with the same profile.
TEST_F(NavWindow, UkrainianAndBack) {
  settings("lang", R"({"language": "uk", "show_start_page": false, "security_profile": "standard"})");
  {
    GuiRun uk(display(), home_.path(), {}, "lang");
    auto frame = uk.wait_frame([](const nlohmann::json& f) { return has_item(f, "nav-selected", "Надіслати"); });
    ASSERT_TRUE(frame.has_value()) << uk.child().err();
    for (const char* label : {"Контакти", "Отримати", "Сховища", "Активність", "Тест швидкості", "Налаштування"}) {
      EXPECT_TRUE(has_item(*frame, "nav", label)) << label;
    }
    EXPECT_TRUE(has_item(*frame, "button", "Надіслати й скопіювати код"));
    ASSERT_TRUE(uk.screenshot("nav-uk").has_value());
    EXPECT_EQ(uk.terminate(), 0);
  }
  settings("lang", R"({"language": "en", "show_start_page": false, "security_profile": "standard"})");
  GuiRun en(display(), home_.path(), {}, "lang");
  auto frame = en.wait_frame([](const nlohmann::json& f) { return has_item(f, "nav-selected", "Send"); });
  ASSERT_TRUE(frame.has_value()) << en.child().err();
  EXPECT_TRUE(has_item(*frame, "nav", "Storages"));
  EXPECT_TRUE(has_item(*frame, "button", "Send and copy code"));
  EXPECT_EQ(en.terminate(), 0);
}

// The rail in the dark and the light theme: the panel fill beside the entries, and the selected
// entry's fill differs from it.
TEST_F(NavWindow, TheRailInBothThemes) {
  struct Case {
    const char* name;
    const char* theme;
    std::array<int, 4> panel;
  } cases[] = {{"dark", "dark", {32, 32, 32, 255}}, {"light", "light", {243, 246, 251, 255}}};
  for (const auto& c : cases) {
    settings(c.name, std::string(R"({"show_start_page": false, "security_profile": "standard", "theme": ")") + c.theme +
                         "\"}");
    GuiRun run(display(), home_.path(), {}, c.name);
    auto frame = run.wait_frame([](const nlohmann::json& f) { return has_item(f, "nav-selected", "Send"); });
    ASSERT_TRUE(frame.has_value()) << run.child().err();
    auto shot = run.screenshot(std::string("nav-") + c.name);
    ASSERT_TRUE(shot.has_value());
    const auto& r = (*item_of(*frame, "nav-selected", "Send"))["rect"];
    EXPECT_EQ(png_pixel(*shot, 100, 900), c.panel) << c.name;  // the side panel below the rail
    EXPECT_NE(png_pixel(*shot, static_cast<int>(r[2].get<double>()) - 4, static_cast<int>(r[1].get<double>()) + 4),
              c.panel)
        << c.name;
    EXPECT_EQ(run.terminate(), 0);
  }
}

// The contacts page signed out: its prompt to sign in is drawn (and seen in the screenshot).
TEST_F(NavWindow, TheContactsPageAsksToSignIn) {
  settings("chat", R"({"show_start_page": false, "security_profile": "standard"})");
  GuiRun run(display(), home_.path(), {}, "chat");
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame(page_is("send")).has_value()) << run.child().err();
  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+7"}));
  const auto frame = run.wait_frame([](const nlohmann::json& f) {
    return f["page"] == "contacts" && has_item(f, "label", "Sign in to use contacts and chat.");
  });
  ASSERT_TRUE(frame.has_value()) << run.child().err();
  EXPECT_TRUE(run.screenshot("chat-signed-out").has_value());
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing
