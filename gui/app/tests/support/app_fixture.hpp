#pragma once
// The record in a headless ImGui context, for frame and view tests: a fake platform, a virtual
// clock, no runtime (nothing runs in the background unless a test gives it a runtime), frames
// run through the same FrameDriver as the real window.
//
//   HeadlessApp h;                      // built by gui_app_creator, settings not loaded,
//                                       // its own configuration root
//   auto out = h.frame();               // one frame at the clock's time
//   h.clock.advance(200ms);
//   h.frame([](FrameInput& in) { in.keys.push_back({Key::Escape}); });

#include "gui/main/create.hpp"
#include "gui/app/frame.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>

namespace nilvo::gui::testing {

class FakePlatform final : public PlatformServices {
 public:
  bool hold_running_marker() override { return marker_ok; }
  std::expected<void, std::string> register_app_identity() override {
    ++registered;
    return {};
  }
  OsTheme read_os_theme() override { return theme; }
  FirewallProbe probe_firewall() override { return firewall; }
  std::expected<void, std::string> add_firewall_rule() override { return firewall_add; }
  std::expected<void, std::string> remove_firewall_rule() override { return firewall_remove; }
  std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    notifications.emplace_back(title, body);
    return {};
  }
  std::optional<std::filesystem::path> executable_path() override { return std::filesystem::path("/opt/nilvo/nilvo_gui"); }
  // The dialog's answers in order (an empty list: cancelled); with none left, cancelled.
  std::expected<std::vector<std::string>, std::string> pick_paths(bool folders) override {
    std::lock_guard lock(mutex);
    picks_asked.push_back(folders);
    if (picks.empty()) return std::vector<std::string>{};
    auto answer = std::move(picks.front());
    picks.pop_front();
    return answer;
  }

  bool marker_ok = true;
  int registered = 0;
  OsTheme theme = OsTheme::Unknown;
  FirewallProbe firewall{};
  std::expected<void, std::string> firewall_add{};
  std::expected<void, std::string> firewall_remove{};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::deque<std::expected<std::vector<std::string>, std::string>> picks;
  std::vector<bool> picks_asked;  // `folders` of each dialog shown
};

struct HeadlessOptions {
  LaunchRequest request = LaunchNothing{};
  FirewallProbe firewall{};
  ImVec2 display{1280, 940};
  // The profile's security level (3: not chosen, so the security modal shows).
  std::uint8_t security_level = 1;
  // The record's construction: gui_app_creator unless given (the composition's test gives the
  // program's compose_gui_app).
  std::function<std::unique_ptr<GuiApp>(LaunchRequest, AppServices, CreateOptions)> make{};
  // A started runtime for the record's tasks (none: nothing runs in the background).
  std::shared_ptr<runtime::Runtime> runtime{};
};

class HeadlessApp {
 public:
  explicit HeadlessApp(HeadlessOptions options = {});
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // One frame at clock.now(); `edit` fills the input beyond the defaults (the display as the
  // inner size, a 1920 x 1080 monitor, the window at (100, 100) with no decorations).
  FrameOutput frame(const std::function<void(FrameInput&)>& edit = {});
  FrameInput base_input() const;

  // The configuration root of the record's files (NILVO_CONFIG_ROOT while the fixture lives), so
  // that a frame's settings save never reaches the user's own.
  testkit::ScratchDir config_root{"gui-config"};
  runtime::VirtualClock clock;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::unique_ptr<GuiApp> app;
  FrameDriver driver;

 private:
  ImGuiContext* ctx_ = nullptr;
  ImVec2 display_;
};

// A test whose pins file is a scratch file of its own (NILVO_TAG_PINS_PATH while it runs).
class PinsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("NILVO_TAG_PINS_PATH", pins_path().c_str(), 1); }
  void TearDown() override { ::unsetenv("NILVO_TAG_PINS_PATH"); }
  std::filesystem::path pins_path() const { return dir_.path() / "pins.json"; }
  testkit::ScratchDir dir_{"nilvo-gui-pins"};
};

// The traced item of `kind` with `text` in the last frame; nullptr when none.
const toolkit::TraceItem* traced(const GuiApp& app, std::string_view kind, std::string_view text);
ImVec2 centre(const toolkit::TraceItem& item);
// A click as the window delivers it: press and release between two frames, then the frame that
// sees the release.
void click(HeadlessApp& h, ImVec2 at);
// A click at the traced item of `kind` with `text`: a frame for its place first (a popup that
// just opened has it from its second frame on), the click, then a frame for the change to
// settle. False when no such item was drawn.
bool click_traced(HeadlessApp& h, std::string_view kind, std::string_view text);

}  // namespace nilvo::gui::testing
