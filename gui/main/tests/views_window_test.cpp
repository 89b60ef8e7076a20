// The send and receive views in a real window under Xvfb, in the dark and the light theme and in
// Ukrainian: the start page, three dropped files listed on the send page, a code too short and
// then long enough on the receive page, and the activity page opened from the rail. The
// screenshots stay under the build tree.
#include "gui/main/tests/window_fixture.hpp"

#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TransferWindow : public XvfbTest {
 protected:
  void settings(const std::string& name, const std::string& json) {
    fs::create_directories(home_.path() / (name + "-config"));
    std::ofstream(home_.path() / (name + "-config") / "gui_settings.json") << json;
  }
  testkit::ScratchDir home_{"nilvo-gui-views"};
};

bool has_text(const nlohmann::json& frame, const std::string& text) {
  for (const auto& item : frame["items"]) {
    if (item["text"] == text) return true;
  }
  return false;
}

struct Look {
  const char* name;
  const char* theme;
  const char* language;
  const char* start_title, *start_nav, *activity_nav, *activity_empty, *drop_hint, *code_hint;
  const char* send_title, *receive_title;
  std::array<int, 3> accent;  // the theme's selection fill, which the large buttons' arrows are drawn in
};

// The arrow of a start-page button (drawn 46 points below its top, 34 points high) in the
// screenshot: many pixels of the accent, none of the white that was once drawn there.
void expect_accent_arrow(const fs::path& shot, const nlohmann::json& button, std::array<int, 3> accent) {
  const auto& r = button["rect"];
  const int cx = static_cast<int>((r[0].get<double>() + r[2].get<double>()) / 2);
  const int top = static_cast<int>(r[1].get<double>());
  const std::array<int, 4> area{cx - 24, top + 26, cx + 24, top + 66};
  EXPECT_GT(png_count_near(shot, area, accent, 24).value_or(0), 60) << button["text"];
  EXPECT_EQ(png_count_near(shot, area, {255, 255, 255}, 8).value_or(-1), 0) << button["text"];
}

TEST_F(TransferWindow, SendReceiveStartAndActivity) {
  const Look looks[] = {
      {"dark", "dark", "en", "Welcome to nilvo", "Start", "Activity", "No transfer activity",
       "Drop files or folders to add them", "Code needs \u2265 26 characters.", "Send", "Receive", {0, 120, 212}},
      {"light", "light", "en", "Welcome to nilvo", "Start", "Activity", "No transfer activity",
       "Drop files or folders to add them", "Code needs \u2265 26 characters.", "Send", "Receive", {0, 95, 184}},
      {"uk", "dark", "uk", "Вітаємо в nilvo", "Головна", "Активність", "Передач немає",
       "Перетягніть файли або папки, щоб додати їх", "Код має містити щонайменше 26 символів.", "Надіслати", "Отримати",
       {0, 120, 212}},
  };
  std::vector<std::string> files;
  for (const char* n : {"report.pdf", "photo.jpg", "notes.txt"}) {
    files.push_back((home_.path() / n).string());
    std::ofstream(files.back()) << n;
  }
  for (const auto& look : looks) {
    SCOPED_TRACE(look.name);
    settings(look.name, std::string(R"({"show_start_page": true, "security_profile": "standard", "theme": ")") +
                            look.theme + R"(", "language": ")" + look.language + "\"}");
    GuiRun run(display(), home_.path(), {}, look.name);
    const auto ids = nilvo_windows(display(), 5s);
    ASSERT_EQ(ids.size(), 1u) << run.child().err();
    // The start page at start, with its two large buttons.
    auto frame = run.wait_frame([&](const nlohmann::json& f) { return f["page"] == "start" && has_text(f, look.start_title); });
    ASSERT_TRUE(frame.has_value()) << run.child().err();
    auto start_shot = run.screenshot(std::string("views-start-") + look.name);
    ASSERT_TRUE(start_shot.has_value());
    for (const char* title : {look.send_title, look.receive_title}) {
      const auto* button = item_of(*frame, "button", title);
      ASSERT_NE(button, nullptr) << title;
      expect_accent_arrow(*start_shot, *button, look.accent);
    }

    // Send: three files dropped, each listed with the toolbar's count.
    ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+1"}));
    frame = run.wait_frame([&](const nlohmann::json& f) { return f["page"] == "send" && has_item(f, "zone", look.drop_hint); });
    ASSERT_TRUE(frame.has_value()) << run.child().err();
    run.drop(files);
    frame = run.wait_frame([&](const nlohmann::json& f) {
      return has_item(f, "label", "report.pdf") && has_item(f, "label", "photo.jpg") && has_item(f, "label", "notes.txt");
    });
    ASSERT_TRUE(frame.has_value()) << run.child().err();
    EXPECT_FALSE(has_item(*frame, "zone", look.drop_hint)) << "the toolbar stands in for the drop zone";
    ASSERT_TRUE(run.screenshot(std::string("views-send-") + look.name).has_value());

    // Receive: a code too short shows the hint under the actions, a long enough one does not.
    ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+2"}));
    frame = run.wait_frame([](const nlohmann::json& f) { return f["page"] == "receive" && item_of(f, "field", "code"); });
    ASSERT_TRUE(frame.has_value()) << run.child().err();
    EXPECT_TRUE(has_item(*frame, "hint", look.code_hint)) << "the empty field's hint";
    ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "field", "code")));
    std::vector<std::string> keys(10, "a");
    keys.push_back("space");  // a blank typed in is taken out at once
    ASSERT_TRUE(press_keys(display(), ids[0], keys));
    frame = run.wait_frame([&](const nlohmann::json& f) { return f["code"] == "aaaaaaaaaa" && has_item(f, "label", look.code_hint); });
    ASSERT_TRUE(frame.has_value()) << run.frames().back()["code"];
    ASSERT_TRUE(run.screenshot(std::string("views-receive-short-") + look.name).has_value());
    ASSERT_TRUE(press_keys(display(), ids[0], std::vector<std::string>(20, "b")));
    frame = run.wait_frame([](const nlohmann::json& f) { return f["code"].get<std::string>().size() == 30; });
    ASSERT_TRUE(frame.has_value()) << run.frames().back()["code"];
    EXPECT_TRUE(testkit::eventually([&] { return !has_item(run.frames().back(), "label", look.code_hint); }, 5s));
    ASSERT_TRUE(run.screenshot(std::string("views-receive-") + look.name).has_value());

    // The activity page and the start page from the rail.
    frame = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "nav", look.activity_nav) != nullptr; });
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "nav", look.activity_nav)));
    frame = run.wait_frame([&](const nlohmann::json& f) { return f["page"] == "activity" && has_text(f, look.activity_empty); });
    ASSERT_TRUE(frame.has_value()) << run.frames().back()["page"];
    ASSERT_TRUE(run.screenshot(std::string("views-activity-") + look.name).has_value());
    ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "nav", look.start_nav)));
    frame = run.wait_frame([&](const nlohmann::json& f) { return f["page"] == "start" && has_text(f, look.start_title); });
    ASSERT_TRUE(frame.has_value()) << run.frames().back()["page"];
    EXPECT_EQ(run.terminate(), 0) << run.child().err();
  }
}

// The transfer action bar and the incoming-offer dialog in English and Ukrainian, dark and light,
// at the window's fitted size and at 800 x 600 (or the smallest it takes): the start button on
// the accent and at least 200 x 40 points, the stop button at least 140 x 40, the offer's warning.
TEST_F(TransferWindow, TheActionBarAndTheOfferDialogInEachLook) {
  struct BarLook {
    const char* name;
    const char* theme;
    const char* language;
    const char* send, *receive, *disconnect, *offer_title;
  };
  const BarLook looks[] = {
      {"en-dark", "dark", "en", "Send", "Receive", "Disconnect", "Incoming file offer"},
      {"en-light", "light", "en", "Send", "Receive", "Disconnect", "Incoming file offer"},
      {"uk-dark", "dark", "uk", "Надіслати", "Отримати", "Від\u2019єднатися", "Вхідна пропозиція файлів"},
      {"uk-light", "light", "uk", "Надіслати", "Отримати", "Від\u2019єднатися", "Вхідна пропозиція файлів"},
  };
  const std::string file = (home_.path() / "report.pdf").string();
  std::ofstream(file) << "report";
  const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
  const auto size_of = [](const nlohmann::json& item) {
    const auto& r = item["rect"];
    return std::pair{r[2].get<double>() - r[0].get<double>(), r[3].get<double>() - r[1].get<double>()};
  };
  for (const auto& look : looks) {
    for (const bool small : {false, true}) {
      const std::string name = std::string("bar-") + look.name + (small ? "-small" : "");
      SCOPED_TRACE(name);
      // A hub nobody listens on (loopback): a receive keeps trying, so a session runs.
      settings(name, std::string(R"({"show_start_page": false, "security_profile": "standard", "theme": ")") + look.theme +
                         R"(", "language": ")" + look.language + R"(", "signal": "ws://127.0.0.1:9/ws", "out_dir": ")" +
                         (home_.path() / "out").string() + "\"}");
      fs::create_directories(home_.path() / "out");
      GuiRun run(display(), home_.path(), {file}, name, {{"NILVO_GUI_TEST_MODALS", "offer"}});
      const auto ids = nilvo_windows(display(), 5s);
      ASSERT_EQ(ids.size(), 1u) << run.child().err();
      if (small) (void)on_display(display(), {"xdotool", "windowsize", "--sync", ids[0], "800", "600"});
      auto frame = run.wait_frame([&](const nlohmann::json& f) {
        return f["page"] == "send" && has_item(f, "label", "report.pdf") && has_text(f, look.offer_title) &&
               (!small || f["window"][0].get<int>() < 1280);
      });
      ASSERT_TRUE(frame.has_value()) << run.child().err();
      ASSERT_TRUE(run.screenshot(name + "-offer").has_value());
      // Later closes the dialog (clicked again while a click lands before the window settled);
      // the send page's bar stands alone.
      const std::string later = look.language == std::string("en") ? "Later" : "Пізніше";
      const auto closed = [&](const nlohmann::json& f) { return !has_text(f, look.offer_title) && item_of(f, "button", look.send); };
      for (int attempt = 0; attempt < 10; ++attempt) {
        const nlohmann::json latest = run.frames().back();
        if (closed(latest)) break;
        if (const auto* button = item_of(latest, "button", later)) (void)click_item(display(), ids[0], *button);
        (void)run.wait_frame(closed, 2s);
      }
      frame = run.wait_frame(closed);
      ASSERT_TRUE(frame.has_value()) << frame_texts(run);
      const auto [send_w, send_h] = size_of(*item_of(*frame, "button", look.send));
      EXPECT_GE(send_w, 200);
      EXPECT_GE(send_h, 40);
      ASSERT_TRUE(run.screenshot(name + "-send").has_value());

      // The receive tab with a code, then the receive running (it keeps trying the hub).
      ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+2"}));
      frame = run.wait_frame([](const nlohmann::json& f) { return f["page"] == "receive" && item_of(f, "field", "code"); });
      ASSERT_TRUE(frame.has_value()) << frame_texts(run);
      ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "field", "code")));
      std::vector<std::string> keys;
      for (const char c : code) keys.push_back(std::string("shift+") + static_cast<char>(c >= 'A' ? c - 'A' + 'a' : c));
      for (auto& k : keys) {
        if (k[6] >= '0' && k[6] <= '9') k = k.substr(6);
      }
      ASSERT_TRUE(press_keys(display(), ids[0], keys));
      frame = run.wait_frame([&](const nlohmann::json& f) { return f["code"] == code && item_of(f, "button", look.receive); });
      ASSERT_TRUE(frame.has_value()) << run.frames().back()["code"];
      ASSERT_TRUE(run.screenshot(name + "-receive").has_value());
      ASSERT_TRUE(click_item(display(), ids[0], *item_of(*frame, "button", look.receive)));
      frame = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "button", look.disconnect) != nullptr; }, 30s);
      ASSERT_TRUE(frame.has_value()) << frame_texts(run);
      const auto [stop_w, stop_h] = size_of(*item_of(*frame, "button", look.disconnect));
      EXPECT_GE(stop_w, 140);
      EXPECT_GE(stop_h, 40);
      std::this_thread::sleep_for(1s);
      ASSERT_TRUE(run.screenshot(name + "-busy").has_value());
      (void)run.terminate();
    }
  }
}

// The send list in English and Ukrainian, dark and light, at the fitted size and at 800 x 600: a
// dropped folder that holds only empty folders is listed (no drop zone) with its empty folders;
// a file of a 255-byte name ends in "…" with its size beside it; a folder holding a name with a
// line feed tells of it on one line, the line feed shown as "\n".
TEST_F(TransferWindow, TheSendListShowsEmptyFoldersLongNamesAndLineFeeds) {
  const fs::path tree = home_.path() / "tree";
  fs::create_directories(tree / "a");
  fs::create_directories(tree / "b" / "c");
  std::string long_name;
  for (int i = 0; i < 83; ++i) long_name += "\xE6\x97\xA5";  // 日, 3 bytes each
  long_name += "ab.txt";
  ASSERT_EQ(long_name.size(), 255u);
  const fs::path long_file = home_.path() / long_name;
  std::ofstream(long_file) << "long";
  const fs::path notes = home_.path() / "notes";
  fs::create_directories(notes);
  std::ofstream(notes / "ok.txt") << "ok";
  std::ofstream(notes / "a\nb.txt") << "lf";
  const char* looks[][2] = {{"dark", "en"}, {"light", "en"}, {"dark", "uk"}, {"light", "uk"}};
  for (const auto& [theme, language] : looks) {
    for (const bool small : {false, true}) {
      const std::string name = std::string("sendlist-") + language + "-" + theme + (small ? "-small" : "");
      SCOPED_TRACE(name);
      settings(name, std::string(R"({"show_start_page": false, "security_profile": "standard", "theme": ")") + theme +
                         R"(", "language": ")" + language + "\"}");
      GuiRun run(display(), home_.path(), {}, name);
      const auto ids = nilvo_windows(display(), 5s);
      ASSERT_EQ(ids.size(), 1u) << run.child().err();
      if (small) (void)on_display(display(), {"xdotool", "windowsize", "--sync", ids[0], "800", "600"});
      ASSERT_TRUE(run.wait_frame([&](const nlohmann::json& f) {
                       return f["page"] == "send" && (!small || f["window"][0].get<int>() < 1280);
                     }).has_value());
      run.drop({tree.string(), long_file.string(), notes.string()});
      auto frame = run.wait_frame([&](const nlohmann::json& f) {
        return has_item(f, "label", "a/") && has_item(f, "label", "c/") && has_item(f, "label", "ok.txt");
      });
      ASSERT_TRUE(frame.has_value()) << run.child().err();
      std::this_thread::sleep_for(500ms);
      const nlohmann::json shown = run.frames().back();
      bool elided = false, one_line = false;
      for (const auto& item : shown["items"]) {
        const std::string t = item["text"];
        elided |= item["kind"] == "label" && t.starts_with("\xE6\x97\xA5") && t.ends_with("\xE2\x80\xA6") && t.size() < 255 &&
                  item["rect"][2].get<double>() <= shown["window"][0].get<double>();
        one_line |= t.find("notes/a\\nb.txt") != std::string::npos && t.find('\n') == std::string::npos;
      }
      EXPECT_TRUE(elided) << "the long name is not cut with \"…\"";
      EXPECT_TRUE(one_line) << "the line feed of the name is not shown as \\n";
      ASSERT_TRUE(run.screenshot(name).has_value());
      (void)run.terminate();
    }
  }
}

// At the window's smallest size (900 x 600) every control of the send page and of the general
// settings stands inside the window in each of the nine languages: a row of choices that is too
// wide for the line goes on in the next one.
TEST_F(TransferWindow, EveryLanguageFitsTheSmallestWindow) {
  const auto inside = [](const nlohmann::json& frame) {
    std::string out;
    const double width = frame["window"][0].get<double>();
    for (const auto& item : frame["items"]) {
      const std::string kind = item["kind"];
      if (kind != "choice" && kind != "combo" && kind != "switch" && kind != "button") continue;
      if (item["rect"][2].get<double>() > width + 0.5) out += kind + " \"" + item["text"].get<std::string>() + "\" ";
    }
    return out;
  };
  for (const char* language : {"en", "de", "es", "fr", "it", "pl", "ru", "sv", "uk"}) {
    SCOPED_TRACE(language);
    const std::string name = std::string("small-") + language;
    settings(name, std::string(R"({"show_start_page": false, "security_profile": "standard", "language": ")") +
                       language + "\"}");
    GuiRun run(display(), home_.path(), {}, name);
    const auto ids = nilvo_windows(display(), 5s);
    ASSERT_EQ(ids.size(), 1u) << run.child().err();
    ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", ids[0], "900", "600"}).has_value());
    const auto small_send = run.wait_frame([](const nlohmann::json& f) {
      return f["page"] == "send" && f["window"][0] == 900 && f["window"][1] == 600;
    });
    ASSERT_TRUE(small_send.has_value()) << run.child().err();
    EXPECT_EQ(inside(*small_send), "");
    // The side panel's account header says "Not signed in" whole (its row has room for it).
    const std::string signed_out = locale_catalog(NILVO_LOCALES_DIR, language).value("settings.not_signed_in", "");
    EXPECT_TRUE(has_item(*small_send, "label", signed_out)) << signed_out << " is cut in the account header";
    ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+comma"}));
    const auto small_settings = run.wait_frame([](const nlohmann::json& f) {
      return f["page"] == "settings" && f["window"][0] == 900 && f["items"].size() > 10;
    });
    ASSERT_TRUE(small_settings.has_value()) << frame_texts(run);
    EXPECT_EQ(inside(*small_settings), "");
    if (std::string(language) == "uk") (void)run.screenshot("small-settings-uk");
    (void)run.terminate();
  }
}

}  // namespace
}  // namespace nilvo::gui::testing
