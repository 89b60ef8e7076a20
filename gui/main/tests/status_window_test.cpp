// The start page's title row, links and startup box, the status bar's adapter pop-up and the
// peer test panel, in a real window under Xvfb. The peer test runs against `nilvo send` on a
// loopback hub (`nilvod --embed-signal`): the window receives, asks the sender for a speed test
// and shows the result with the sender's address. Screenshots stay under the build tree.
#include "gui/main/tests/window_fixture.hpp"

#include "tests/testkit/eventually.hpp"
#include "tests/testkit/regex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool fitted(const nlohmann::json& frame) { return frame["window"][0] == 1280 && frame["window"][1] == 940; }
bool has_dialog(const nlohmann::json& frame, const std::string& title) {
  for (const auto& d : frame["dialogs"]) {
    if (d == title) return true;
  }
  return false;
}

class StatusWindow : public XvfbTest {
 protected:
  void settings(const nlohmann::json& s) {
    fs::create_directories(home_.path() / "gui-config");
    std::ofstream(home_.path() / "gui-config" / "gui_settings.json") << s.dump();
  }
  // Clicks the traced item (kind, text) of the fitted window once it is drawn.
  bool click_when_drawn(GuiRun& run, const std::string& window, const std::string& kind, const std::string& text,
                        std::chrono::seconds within = 60s) {
    auto frame = run.wait_frame([&](const nlohmann::json& f) { return fitted(f) && item_of(f, kind, text) != nullptr; },
                                within);
    return frame && click_item(display(), window, *item_of(*frame, kind, text));
  }
  testkit::ScratchDir home_{"nilvo-gui-status"};
};

// The start page shows the icon beside the title; unticking "Show this page at startup" is
// saved in the settings file; the multiconnect indicator opens its pop-up above itself.
TEST_F(StatusWindow, StartPageRowAndTheAdapterPopup) {
  settings({{"show_start_page", true}, {"security_profile", "standard"}});
  GuiRun run(display(), home_.path());
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  auto frame = run.wait_frame([](const nlohmann::json& f) {
    return fitted(f) && f["page"] == "start" && has_item(f, "image", "start-icon");
  });
  ASSERT_TRUE(frame.has_value()) << run.child().err();
  const auto* icon = item_of(*frame, "image", "start-icon");
  const auto* title = item_of(*frame, "label", "Welcome to nilvo");
  ASSERT_NE(title, nullptr);
  EXPECT_LT((*icon)["rect"][2].get<double>(), (*title)["rect"][0].get<double>()) << "the icon stands left of the title";
  ASSERT_TRUE(run.screenshot("status-start-page").has_value());

  ASSERT_TRUE(click_when_drawn(run, ids[0], "checkbox", "Show this page at startup"));
  EXPECT_TRUE(testkit::eventually([&] {
    std::ifstream in(run.config_root() / "gui_settings.json");
    const auto s = nlohmann::json::parse(in, nullptr, false);
    return s.is_object() && s.value("show_start_page", true) == false;
  }, 10s)) << "the box is saved";

  ASSERT_TRUE(click_when_drawn(run, ids[0], "status", "links 1"));
  frame = run.wait_frame([](const nlohmann::json& f) { return has_item(f, "mc-title", "Multiconnect adapters"); });
  ASSERT_TRUE(frame.has_value()) << run.child().err();
  const auto* popup = item_of(*frame, "mc-title", "Multiconnect adapters");
  const auto* indicator = item_of(*frame, "status", "links 1");
  EXPECT_LT((*popup)["rect"][3].get<double>(), (*indicator)["rect"][1].get<double>()) << "the pop-up opens above";
  EXPECT_TRUE(has_item(*frame, "checkbox", "Multiconnect — bond multiple links")) << "the settings page's switch";
  ASSERT_TRUE(run.screenshot("status-adapter-popup").has_value());
  ASSERT_TRUE(press_keys(display(), ids[0], {"Escape"}));
  EXPECT_TRUE(run.wait_frame([](const nlohmann::json& f) { return !has_item(f, "mc-title", "Multiconnect adapters"); })
                  .has_value());
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

class PeerTestWindow : public StatusWindow {
 protected:
  void SetUp() override {
    StatusWindow::SetUp();
    if (IsSkipped() || HasFailure()) return;
    auto hub = start_loopback_hub(NILVOD_PATH, home_.path() / "hub");
    ASSERT_TRUE(hub.has_value()) << hub.error();
    hub_ = std::move(hub->child);
    hub_url_ = hub->url;
  }
  std::unique_ptr<testkit::Child> hub_;
  std::string hub_url_;
};

// The window receives from `nilvo send`, asks it for a speed test from the action bar and shows
// the panel with the sender's address (the link's far end) and the link's ping; Cancel closes it.
TEST_F(PeerTestWindow, ASpeedTestAgainstACommandLineSender) {
  const fs::path file = home_.path() / "served.bin";
  {
    std::mt19937_64 rng(5);
    std::string data(8u << 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(file, std::ios::binary) << data;
  }
  fs::create_directories(home_.path() / "gui-out");
  settings({{"show_start_page", false}, {"security_profile", "simple"}, {"signal", hub_url_},
            {"out_dir", (home_.path() / "gui-out").string()}});
  const fs::path who = home_.path() / "cli";
  fs::create_directories(who / "config");
  fs::create_directories(who / "keys");
  const std::string code = "PEERTESTABCDEFGHJKLMNPQRSTUVW";
  auto send = testkit::spawn_child({NILVO_CLI_PATH, "--json", "--yes", "send", file.string(), "--security-profile",
                                    "simple", "--code", code, "--signal", hub_url_, "--wait", "120"},
                                   {{"NILVO_CONFIG_ROOT", (who / "config").string()},
                                    {"NILVO_KEYCHAIN_DIR", (who / "keys").string()},
                                    {"HOME", who.string()},
                                    {"NILVO_STUN_URL", "stun:127.0.0.1:9"},
                                    {"NILVO_PUBLIC_IP_URL", "http://127.0.0.1:9/"}});
  ASSERT_TRUE(send.has_value()) << send.error();
  // No address echo on a test machine: the panel goes on without this side's address.
  GuiRun run(display(), home_.path(), {"nilvo://receive/" + code}, "gui",
             {{"NILVO_PUBLIC_IP_URL", "http://127.0.0.1:9/"}, {"NILVO_STUN_URL", "stun:127.0.0.1:9"}});
  const auto ids = nilvo_windows(display(), 10s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(click_when_drawn(run, ids[0], "button", "Receive"));
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return has_item(f, "status", "Connected"); }, 90s))
      << run.child().err() << (*send)->err();
  // The button is enabled once the sender said it takes a test: click until the panel opens.
  std::optional<nlohmann::json> panel;
  for (int i = 0; i < 20 && !panel; ++i) {
    ASSERT_TRUE(click_when_drawn(run, ids[0], "button", "\u26a1 Speedtest"));
    panel = run.wait_frame([](const nlohmann::json& f) { return has_dialog(f, "Speed test"); }, 2s);
  }
  ASSERT_TRUE(panel.has_value()) << run.child().err();
  // The rows fill in: the sender's address is the link's far end (no echo answers here, so
  // this side has none), the ping the link's round trip.
  auto rows = run.wait_frame([](const nlohmann::json& f) {
    const std::string all = f.dump();
    return has_dialog(f, "Speed test") && testkit::regex_group(all, R"re("text":"([0-9a-f.:]+)  ")re") &&
           testkit::regex_group(all, R"re("text":"(\d+) ms")re");
  }, 30s);
  ASSERT_TRUE(rows.has_value()) << run.frames().back().dump();
  EXPECT_TRUE(has_item(*rows, "label", "\u2014  ")) << "no own address without an echo";
  ASSERT_TRUE(run.screenshot("peer-test-panel").has_value());
  ASSERT_TRUE(click_when_drawn(run, ids[0], "button", "Cancel"));
  EXPECT_TRUE(run.wait_frame([](const nlohmann::json& f) { return !has_dialog(f, "Speed test"); }).has_value());
  (*send)->kill(SIGTERM);
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing
