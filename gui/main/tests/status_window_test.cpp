// The start page's title row and startup box and the status bar's adapter pop-up in a real
// window under Xvfb. Screenshots stay under the build tree.
#include "gui/main/tests/window_fixture.hpp"

#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool fitted(const nlohmann::json& frame) { return frame["window"][0] == 1280 && frame["window"][1] == 940; }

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

}  // namespace
}  // namespace nilvo::gui::testing
