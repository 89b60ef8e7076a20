// The shell's navigation in a real window under Xvfb: shortcuts typed by xdotool, a card that
// appears and expires, a drop through the window's drop callback, the rail in Ukrainian and
// back, and the rail in both themes. The screenshots stay under the build tree.
#include "gui/main/tests/window_fixture.hpp"
#include "gui/main/tests/wm_close.hpp"
#include "gui/main/tests/xdnd_source.hpp"

#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/netns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <fstream>
#include <iostream>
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

// The hub field in Settings → Connection, typed key by key: nothing reaches the settings file
// while the address is typed (no hub is dialled with half an address); Enter saves it, and the
// line under the field says what answered: a web server's own 401 page is no hub, a closed port
// no answer.
TEST_F(NavWindow, TheHubFieldIsSavedWhenEnteredAndSaysWhatAnswered) {
  const int page_port = free_loopback_port();
  // A web server that answers every request with a 401 page of its own (a token gate).
  auto page = testkit::spawn_child(
      {"python3", "-c",
       "import http.server,sys\n"
       "class H(http.server.BaseHTTPRequestHandler):\n"
       "  def do_GET(self):\n"
       "    b=b'<p>token</p>'\n"
       "    self.send_response(401);self.send_header('Content-Type','text/html; charset=utf-8')\n"
       "    self.send_header('Content-Length',str(len(b)));self.end_headers();self.wfile.write(b)\n"
       "  def log_message(self,*a): pass\n"
       "http.server.HTTPServer(('127.0.0.1',int(sys.argv[1])),H).serve_forever()\n",
       std::to_string(page_port)},
      {});
  ASSERT_TRUE(page.has_value()) << page.error();
  settings("hub", R"({"show_start_page": false, "security_profile": "standard"})");
  GuiRun run(display(), home_.path(), {}, "hub");
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame(page_is("send")).has_value()) << run.child().err();
  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+comma"}));
  auto section = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "choice", "Connection") != nullptr; });
  ASSERT_TRUE(section.has_value());
  ASSERT_TRUE(click_item(display(), ids[0], *item_of(*section, "choice", "Connection")));
  const auto saved_hub = [&]() -> std::string {
    std::ifstream in(run.config_root() / "gui_settings.json");
    auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_object() ? j.value("signal", std::string()) : std::string("<unreadable>");
  };
  // Key names of an address's characters for xdotool.
  const auto keys_of = [](const std::string& text) {
    std::vector<std::string> keys;
    for (char c : text) {
      if (c == ':') keys.emplace_back("colon");
      else if (c == '/') keys.emplace_back("slash");
      else if (c == '.') keys.emplace_back("period");
      else keys.emplace_back(1, c);
    }
    return keys;
  };
  // The field of `r`'s window `id` clicked, emptied and `address` typed into it.
  const auto type_into = [&](GuiRun& r, const std::string& id, const std::string& address) {
    auto frame = r.wait_frame([](const nlohmann::json& f) { return has_item(f, "field", "signal_url"); });
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(click_item(display(), id, *item_of(*frame, "field", "signal_url")));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(press_keys(display(), id, {"ctrl+a", "BackSpace"}));
    ASSERT_TRUE(press_keys(display(), id, keys_of(address)));
    std::this_thread::sleep_for(1500ms);  // several frames, each a chance to save
  };
  const auto enter_address = [&](const std::string& address) {
    const std::string before = saved_hub();
    ASSERT_NO_FATAL_FAILURE(type_into(run, ids[0], address));
    EXPECT_EQ(saved_hub(), before) << "saved while typed";
    ASSERT_TRUE(press_keys(display(), ids[0], {"Return"}));
    EXPECT_TRUE(testkit::eventually([&] { return saved_hub() == address; }, 10s)) << saved_hub();
  };
  const std::string web = "ws://127.0.0.1:" + std::to_string(page_port) + "/ws";
  enter_address(web);
  const std::string not_hub =
      web + " answers, but not as a hub (signal dial: HTTP error: 401 Unauthorized). A hub address usually ends in /ws.";
  EXPECT_TRUE(run.wait_frame([&](const nlohmann::json& f) { return has_item(f, "error", not_hub); }, 20s).has_value())
      << frame_texts(run);
  ASSERT_TRUE(run.screenshot("settings-hub-not-a-hub").has_value());
  const std::string closed = "ws://127.0.0.1:" + std::to_string(free_loopback_port()) + "/ws";
  enter_address(closed);
  EXPECT_TRUE(run.wait_frame([&](const nlohmann::json& f) {
                   for (const auto& item : f["items"]) {
                     if (item["kind"] == "error" && item["text"].get<std::string>().starts_with(closed + " does not answer (")) return true;
                   }
                   return false;
                 }, 20s).has_value())
      << frame_texts(run);

  // An address typed and the window closed before Enter or leaving the field: it is saved as the
  // window closes.
  const std::string typed = "ws://127.0.0.1:" + std::to_string(page_port) + "/typed";
  ASSERT_NO_FATAL_FAILURE(type_into(run, ids[0], typed));
  ASSERT_TRUE(request_window_close(display(), ids[0]));
  EXPECT_EQ(run.child().wait(10s).value_or(-1), 0) << run.child().err();
  EXPECT_EQ(saved_hub(), typed) << "the typed address was dropped by the close";

  // One that cannot be saved holds the first close on the field with its reason; the second
  // close goes without saving it.
  GuiRun again(display(), home_.path(), {}, "hub");
  const auto again_ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(again_ids.size(), 1u) << again.child().err();
  ASSERT_TRUE(again.wait_frame(page_is("send")).has_value()) << again.child().err();
  ASSERT_TRUE(press_keys(display(), again_ids[0], {"ctrl+comma"}));
  section = again.wait_frame([](const nlohmann::json& f) { return item_of(f, "choice", "Connection") != nullptr; });
  ASSERT_TRUE(section.has_value());
  ASSERT_TRUE(click_item(display(), again_ids[0], *item_of(*section, "choice", "Connection")));
  ASSERT_NO_FATAL_FAILURE(type_into(again, again_ids[0], "http://127.0.0.1/"));
  ASSERT_TRUE(press_keys(display(), again_ids[0], {"ctrl+1"}));  // away from the settings page
  ASSERT_TRUE(again.wait_frame([](const nlohmann::json& f) { return f.value("page", std::string()) != "settings"; }, 10s))
      << frame_texts(again);
  ASSERT_TRUE(request_window_close(display(), again_ids[0]));
  const std::string refused =
      "Not saved: a hub address is a ws:// or wss:// URL with a host, like wss://hub.example/ws.";
  EXPECT_TRUE(again.wait_frame([&](const nlohmann::json& f) {
                     return f.value("page", std::string()) == "settings" && has_item(f, "error", refused) &&
                            has_item(f, "label", "Close the window again to quit without saving it.");
                   }, 10s).has_value())
      << frame_texts(again);
  EXPECT_FALSE(again.child().wait(1s).has_value()) << "the first close went with a refused address";
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(again.screenshot("settings-hub-close-held").has_value());
  ASSERT_TRUE(request_window_close(display(), again_ids[0]));
  EXPECT_EQ(again.child().wait(10s).value_or(-1), 0) << again.child().err();
  EXPECT_EQ(saved_hub(), typed);
}

// The views this work changed, in English and Ukrainian, dark and light, at 1280 x 940 and at
// the window's smallest size (900 x 600): Settings → Connection with a refused speed limit and a
// hub that answers as no hub (the automatic cipher in the window's language), Settings → General,
// and the signed-out account pop-up for a self-hosted hub. The account header's words stay whole
// and every item stands inside the window.
TEST_F(NavWindow, TheChangedSettingsViewsInBothLanguagesAndThemes) {
  const std::string hub = "ws://127.0.0.1:" + std::to_string(free_loopback_port()) + "/ws";
  for_each_look(NILVO_LOCALES_DIR, [&](const LanguageLook& look) {
    const std::string& language = look.language;
    const std::string& theme = look.theme;
    const std::string& tag = look.tag;
    const auto& tr = look.tr;
    const std::string name = "look-" + tag;
    settings(name, R"({"show_start_page": false, "security_profile": "standard", "language": ")" + language +
                       R"(", "theme": ")" + theme + R"("})");
    GuiRun run(display(), home_.path(), {}, name);
    const auto ids = nilvo_windows(display(), 20s);
    ASSERT_EQ(ids.size(), 1u) << run.child().err();
    const auto click = [&](const std::string& kind, const std::string& text) {
      auto f = run.wait_frame([&](const nlohmann::json& x) { return has_item(x, kind, text); });
      return f.has_value() && click_item(display(), ids[0], *item_of(*f, kind, text));
    };
    const auto shots = [&](const std::string& what) {
      // The window fitted to its first size first (else the fit undoes the resize below).
      ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["window"][0] == 1280 && f["window"][1] == 940; }));
      ASSERT_TRUE(run.screenshot(what + "-" + tag + "-1280").has_value());
      ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", ids[0], "900", "600"}).has_value());
      ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["window"][0] == 900 && f["window"][1] == 600; })
                      .has_value());
      std::this_thread::sleep_for(400ms);
      const auto last = run.frames().back();
      for (const auto& item : last["items"]) {
        if (item["kind"] == "window") continue;
        EXPECT_LE(item["rect"][2].get<double>(), 900.5) << what << ": " << item["kind"] << " " << item["text"];
      }
      // The account header's own words, whole.
      EXPECT_TRUE(has_item(last, "label", tr("settings.not_signed_in"))) << what;
      ASSERT_TRUE(run.screenshot(what + "-" + tag + "-900").has_value());
      ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", ids[0], "1280", "940"}).has_value());
      ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["window"][0] == 1280; }).has_value());
      std::this_thread::sleep_for(300ms);
    };
    ASSERT_TRUE(run.wait_frame(page_is("send")).has_value()) << run.child().err();
    ASSERT_TRUE(testkit::eventually([&] {
      (void)press_keys(display(), ids[0], {"ctrl+comma"});
      return run.wait_frame(page_is("settings"), 2s).has_value();
    }, 20s));
    ASSERT_TRUE(click("choice", tr("settings.sec_general")));
    ASSERT_TRUE(run.wait_frame([&](const nlohmann::json& f) { return has_item(f, "label", tr("settings.storage_units")); })
                    .has_value());
    shots("settings-general");
    ASSERT_TRUE(click("choice", tr("settings.sec_connection")));
    ASSERT_TRUE(run.wait_frame([&](const nlohmann::json& f) { return has_item(f, "combo", tr("settings.cipher_auto")); })
                    .has_value())
        << frame_texts(run);
    // A speed limit out of range, then a hub address nobody answers at.
    const auto enter = [&](const std::string& field, const std::vector<std::string>& keys) {
      ASSERT_TRUE(click("field", field));
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+a", "BackSpace"}));
      ASSERT_TRUE(press_keys(display(), ids[0], keys));
      ASSERT_TRUE(press_keys(display(), ids[0], {"Return"}));
    };
    enter("speed_limit", {"minus", "5"});
    std::vector<std::string> hub_keys;
    for (char c : hub) hub_keys.push_back(c == ':' ? "colon" : c == '/' ? "slash" : c == '.' ? "period" : std::string(1, c));
    enter("signal_url", hub_keys);
    ASSERT_TRUE(run.wait_frame([&](const nlohmann::json& f) {
                     bool limit = false, answer = false;
                     for (const auto& i : f["items"]) {
                       if (i["kind"] != "error") continue;
                       const std::string text = i["text"];
                       limit |= text.find("-5") != std::string::npos;
                       answer |= text.starts_with(hub + " ");
                     }
                     return limit && answer;
                   }, 20s).has_value())
        << frame_texts(run);
    shots("settings-connection");
    // The signed-out account pop-up names the hub in use.
    auto header = run.wait_frame([](const nlohmann::json& f) {
      for (const auto& i : f["items"]) if (i["kind"] == "account-header") return true;
      return false;
    });
    ASSERT_TRUE(header.has_value());
    for (const auto& i : (*header)["items"]) {
      if (i["kind"] == "account-header") {
        ASSERT_TRUE(click_item(display(), ids[0], i));
        break;
      }
    }
    ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return has_item(f, "window", "account-popup"); }).has_value());
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(run.screenshot("account-popup-" + tag + "-1280").has_value());
    ASSERT_TRUE(press_keys(display(), ids[0], {"Escape"}));
    ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return !has_item(f, "window", "account-popup"); }).has_value());
    // The speed test's controls and the empty Activity page, whose rows wrap in a small window.
    for (const auto& [keys, page] : {std::pair{"ctrl+6", "speedtest"}, std::pair{"ctrl+5", "activity"}}) {
      ASSERT_TRUE(press_keys(display(), ids[0], {keys}));
      ASSERT_TRUE(run.wait_frame(page_is(page)).has_value()) << page;
      std::this_thread::sleep_for(300ms);
      shots(page);
    }
    EXPECT_EQ(run.terminate(), 0) << run.child().err();
  });
}


// "kind: text" of the traced control that has the keyboard in `frame` (its rectangle is the
// frame's "focus"), empty when none has it.
std::string focused_control(const nlohmann::json& frame) {
  const auto& focus = frame["focus"];
  if (!focus.is_array()) return {};
  for (const auto& item : frame["items"]) {
    const auto& r = item["rect"];
    bool same = true;
    for (int i = 0; i < 4; ++i) same = same && std::abs(r[i].get<double>() - focus[i].get<double>()) < 0.5;
    if (same && item["kind"] != "label" && item["kind"] != "heading") {
      return item["kind"].get<std::string>() + ": " + item["text"].get<std::string>();
    }
  }
  return "?";
}

// Tab and Shift+Tab on the transfer pages of the window: on the Send page the focus goes on from
// control to control (not held on Send) and Shift+Tab goes back; on the Receive page Tab opens
// the code field for typing and the next Tab leaves it (what is typed then stays out of it).
TEST_F(NavWindow, TabGoesThroughTheControlsOfTheTransferPages) {
  settings("tabs", R"({"show_start_page": false, "security_profile": "standard"})");
  GuiRun run(display(), home_.path(), {}, "tabs");
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame(page_is("send")).has_value()) << run.child().err();
  // One Tab, then the control it reached once the window drew it.
  auto tab = [&](const std::string& key) {
    const std::size_t before = run.frames().size();
    EXPECT_TRUE(press_keys(display(), ids[0], {key}));
    std::this_thread::sleep_for(300ms);
    auto f = run.wait_frame([&](const nlohmann::json&) { return run.frames().size() > before; }, 5s);
    return f ? focused_control(run.frames().back()) : std::string();
  };
  std::vector<std::string> walk;
  for (int i = 0; i < 6; ++i) walk.push_back(tab("Tab"));
  std::set<std::string> distinct(walk.begin(), walk.end());
  distinct.erase("");
  EXPECT_GE(distinct.size(), 4u) << "Tab kept the focus: " << ::testing::PrintToString(walk);
  EXPECT_TRUE(std::adjacent_find(walk.begin(), walk.end()) == walk.end()) << ::testing::PrintToString(walk);
  std::cout << "Tab on the Send page: " << ::testing::PrintToString(walk) << "\n";
  ASSERT_TRUE(run.screenshot("nav-tab-send").has_value());
  EXPECT_EQ(tab("shift+Tab"), walk[4]) << "Shift+Tab goes back: " << ::testing::PrintToString(walk);

  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+2"}));
  ASSERT_TRUE(run.wait_frame(page_is("receive")).has_value());
  bool in_box = false;
  std::string field;
  for (int tabs = 0; tabs < 8 && !in_box; ++tabs) {
    field = tab("Tab");
    ASSERT_TRUE(press_keys(display(), ids[0], {"K"}));
    in_box = run.wait_frame([](const nlohmann::json& f) { return f["code"] == "K"; }, 1500ms).has_value();
  }
  ASSERT_TRUE(in_box) << "Tab did not reach the code field: " << run.frames().back()["code"];
  const std::string next = tab("Tab");
  EXPECT_NE(next, field) << "Tab stayed in the code field";
  EXPECT_FALSE(next.empty());
  ASSERT_TRUE(press_keys(display(), ids[0], {"Z"}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.frames().back()["code"], "K") << "the letter after Tab went into the code field";
  ASSERT_TRUE(run.screenshot("nav-tab-receive").has_value());
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// The keyboard alone, where its control goes: Enter on the focused drop zone opens the file
// dialog (a stand-in printing a file), the zone gives way to the list and the control after it
// takes the keyboard; Tab reaches Clear, Enter empties the list and Tab still goes on; Tab reaches
// Send and Enter sends.
TEST_F(NavWindow, TheKeyboardGoesOnWhenItsControlGoes) {
  const fs::path file = home_.path() / "notes.txt";
  std::ofstream(file) << "notes";
  const fs::path picker = home_.path() / "picker.sh";
  std::ofstream(picker) << "#!/bin/sh\nprintf '%s\\n' '" << file.string() << "'\n";
  fs::permissions(picker, fs::perms::owner_all);
  settings("gone", R"({"show_start_page": false, "security_profile": "standard"})");
  GuiRun run(display(), home_.path(), {}, "gone", {{"NILVO_PICKER_CMD", picker.string()}});
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame(page_is("send")).has_value()) << run.child().err();
  const auto key = [&](const std::string& k) {
    const std::size_t before = run.frames().size();
    EXPECT_TRUE(press_keys(display(), ids[0], {k}));
    std::this_thread::sleep_for(300ms);
    auto f = run.wait_frame([&](const nlohmann::json&) { return run.frames().size() > before; }, 5s);
    return f ? focused_control(run.frames().back()) : std::string();
  };
  // Tab until `want` has the keyboard; the controls passed on the way.
  const auto tab_to = [&](const std::string& want) {
    std::vector<std::string> walk;
    for (int i = 0; i < 16 && (walk.empty() || walk.back() != want); ++i) walk.push_back(key("Tab"));
    return walk;
  };
  const std::string zone = "zone: Drop files or folders to add them";
  auto walk = tab_to(zone);
  ASSERT_EQ(walk.back(), zone) << ::testing::PrintToString(walk);
  EXPECT_TRUE(press_keys(display(), ids[0], {"Return"}));
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return has_item(f, "button", "delete:notes.txt"); }, 20s)
                  .has_value())
      << "Enter on the drop zone added nothing";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(focused_control(run.frames().back()), "button: Add folder…") << "the control after the zone";
  ASSERT_TRUE(run.screenshot("nav-gone-zone").has_value());
  walk = tab_to("button: Clear");
  ASSERT_EQ(walk.back(), "button: Clear") << ::testing::PrintToString(walk);
  EXPECT_TRUE(press_keys(display(), ids[0], {"Return"}));
  ASSERT_TRUE(run.wait_frame([&](const nlohmann::json& f) { return has_item(f, "zone", zone.substr(6)); }, 10s)
                  .has_value())
      << "Enter on Clear left the list";
  std::this_thread::sleep_for(300ms);
  const std::string after_clear = focused_control(run.frames().back());
  EXPECT_FALSE(after_clear.empty()) << "Clear took the keyboard with it";
  EXPECT_NE(key("shift+Tab"), after_clear) << "Shift+Tab goes on from there";
  EXPECT_FALSE(focused_control(run.frames().back()).empty());
  ASSERT_TRUE(run.screenshot("nav-gone-clear").has_value());
  // Once more from the zone, then on to Send, and Enter sends.
  ASSERT_EQ(tab_to(zone).back(), zone);
  EXPECT_TRUE(press_keys(display(), ids[0], {"Return"}));
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return has_item(f, "button", "delete:notes.txt"); }, 20s)
                  .has_value());
  walk = tab_to("button: Send");
  ASSERT_EQ(walk.back(), "button: Send") << "Tab could not reach Send: " << ::testing::PrintToString(walk);
  std::cout << "Tab from the list to Send: " << ::testing::PrintToString(walk) << "\n";
  EXPECT_TRUE(press_keys(display(), ids[0], {"Return"}));
  EXPECT_TRUE(run.wait_frame([](const nlohmann::json& f) { return !has_item(f, "status", "Idle"); }, 10s).has_value())
      << "Enter on Send started nothing";
  ASSERT_TRUE(run.screenshot("nav-gone-send").has_value());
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
