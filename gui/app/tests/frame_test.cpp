#include "gui/app/frame.hpp"
#include "gui/app/layout.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/app/theme.hpp"
#include "gui/app/window_fit.hpp"
#include "gui/app/settings_mirror.hpp"

#include "transport/tls_policy.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/eventually.hpp"

#include <chrono>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessApp;
using testing::HeadlessOptions;
using testing::traced;

// The settled frames: the first ones may ask for a repaint while the layout remembers sizes.
void settle(HeadlessApp& h) {
  for (int i = 0; i < 3; ++i) h.frame();
}

TEST(WindowFit, FitsOnceToTheMonitor) {
  ViewportInfo vp;
  vp.monitor_size = ImVec2(1280, 720);
  vp.inner_size = ImVec2(1280, 940);
  vp.outer_size = ImVec2(1296, 979);
  vp.outer_pos = ImVec2(40, 30);
  auto commands = fit_window(vp);
  ASSERT_TRUE(commands.has_value());
  ASSERT_EQ(commands->size(), 2u);
  EXPECT_EQ((*commands)[0], ViewportCommand(SetInnerSize{ImVec2(1256, 637)}));
  EXPECT_EQ((*commands)[1], ViewportCommand(SetOuterPosition{ImVec2(0, 0)}));
  vp.monitor_size = ImVec2(150, 900);
  EXPECT_FALSE(fit_window(vp).has_value());
  vp.monitor_size.reset();
  EXPECT_FALSE(fit_window(vp).has_value());
  // A window that fits stays where it is.
  vp.monitor_size = ImVec2(1920, 1080);
  vp.inner_size = ImVec2(1280, 940);
  vp.outer_size = vp.inner_size;
  vp.outer_pos = ImVec2(100, 50);
  EXPECT_TRUE(fit_window(vp)->empty());
}

TEST(WindowFit, TheStepRetriesUntilTheMonitorIsKnownThenNeverAgain) {
  HeadlessApp h;
  auto out = h.frame([](FrameInput& in) { in.viewport.monitor_size = ImVec2(150, 900); });
  EXPECT_FALSE(h.app->window_fitted);
  out = h.frame([](FrameInput& in) {
    in.viewport.monitor_size = ImVec2(1280, 720);
    in.viewport.outer_size = ImVec2(1296, 979);
  });
  EXPECT_TRUE(h.app->window_fitted);
  EXPECT_EQ(out.viewport_commands.size(), 2u);
  out = h.frame([](FrameInput& in) { in.viewport.monitor_size = ImVec2(800, 600); });
  EXPECT_TRUE(out.viewport_commands.empty());
}

TEST(Theme, ResolvingTheSetting) {
  struct Case {
    const char* theme;
    OsTheme os;
    bool applied, dark;
  } cases[] = {
      {"dark", OsTheme::Light, false, true},  {"light", OsTheme::Dark, true, false},
      {"auto", OsTheme::Unknown, true, true}, {"auto", OsTheme::Unknown, false, false},
      {"auto", OsTheme::Light, true, false},  {"Dark", OsTheme::Unknown, false, false},
      {"dark ", OsTheme::Dark, false, true},  {"", OsTheme::Light, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_dark(c.theme, c.os, c.applied), c.dark) << c.theme;
}

TEST(Theme, WrittenEveryFrameFollowingTheDesktop) {
  HeadlessApp h;
  h.frame();
  EXPECT_TRUE(h.app->applied_dark);  // no report yet: the initial value
  EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, 43 / 255.0f);
  h.frame([](FrameInput& in) { in.os_theme = OsTheme::Light; });
  EXPECT_FALSE(h.app->applied_dark);
  EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, 1.0f);
  h.frame();  // the report went away: light stays
  EXPECT_FALSE(h.app->applied_dark);
  h.app->settings.theme = "dark";
  h.frame([](FrameInput& in) { in.os_theme = OsTheme::Light; });
  EXPECT_TRUE(h.app->applied_dark);
  EXPECT_EQ(h.app->toolkit.palette, dark_palette());
}

TEST(Theme, BothPalettesShareRadiiShadowsAndWarningColours) {
  const auto& d = dark_palette();
  const auto& l = light_palette();
  EXPECT_EQ(d.window_rounding, l.window_rounding);
  EXPECT_EQ(d.window_shadow, l.window_shadow);
  EXPECT_EQ(d.selection_stroke, l.selection_stroke);
  EXPECT_EQ(d.warning, l.warning);
  EXPECT_EQ(d.error, l.error);
  EXPECT_EQ(d.inactive.rounding, 5);
  EXPECT_TRUE(d.dark);
  EXPECT_FALSE(l.dark);
}

TEST(Layout, SidePanelWidthFollowsTheRail) {
  for (bool collapsed : {false, true}) {
    HeadlessApp h;
    h.app->rail_collapsed = collapsed;
    h.frame();
    const auto* side = traced(*h.app, "panel", "##side");
    ASSERT_NE(side, nullptr);
    EXPECT_FLOAT_EQ(side->max.x - side->min.x, collapsed ? 58 : 210);
    const auto* central = traced(*h.app, "panel", "##central");
    ASSERT_NE(central, nullptr);
    EXPECT_FLOAT_EQ(central->min.x, side->max.x);
    const auto* status = traced(*h.app, "panel", "##status");
    ASSERT_NE(status, nullptr);
    EXPECT_FLOAT_EQ(status->max.y, 940);
    EXPECT_GE(status->max.y - status->min.y, 20);
  }
}

TEST(Layout, StatusSnapshotRatesAndConnectionCount) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  app.transfer_shared->value.phase = 1;
  EXPECT_EQ(status_snapshot(app, 5e6).send_rate, 0);  // not state 2: both rates 0
  app.transfer_shared->value.phase = 2;
  app.session_role = 1;
  app.selected_tab = Page::Send;
  auto s = status_snapshot(app, 5e6);
  EXPECT_EQ(s.recv_rate, 5e6);  // a receive session fills the receive slot on the send tab
  EXPECT_EQ(s.send_rate, 0);
  app.transfer_shared->value.connections = {{"a"}, {"b"}, {"c"}};
  EXPECT_EQ(status_snapshot(app, 0).connection_count, 3u);
  app.transfer_shared->value.connections.clear();
  app.settings.multiconnect = true;
  agent::LocalInterface up;
  up.addr = boost::asio::ip::make_address("10.0.0.2");
  up.usable = true;
  agent::LocalInterface other = up;
  other.addr = boost::asio::ip::make_address("10.0.0.3");
  app.interfaces = {up, other};
  app.settings.selected_ifaces = {"10.0.0.2", "192.168.9.9"};
  EXPECT_EQ(status_snapshot(app, 0).connection_count, 1u);
  app.settings.selected_ifaces = {"10.0.0.2", "10.0.0.3"};
  EXPECT_EQ(status_snapshot(app, 0).connection_count, 2u);
  app.settings.selected_ifaces = {"172.16.0.1"};
  EXPECT_EQ(status_snapshot(app, 0).connection_count, 1u);
  // A chosen address of a virtual adapter (a container bridge) is no link.
  agent::LocalInterface bridge = up;
  bridge.name = "docker0";
  bridge.addr = boost::asio::ip::make_address("172.17.0.1");
  bridge.is_virtual = true;
  app.interfaces.push_back(bridge);
  app.settings.selected_ifaces = {"10.0.0.2", "10.0.0.3", "172.17.0.1"};
  EXPECT_EQ(status_snapshot(app, 0).connection_count, 2u);
}

// With nothing moving the window asks for no repaint: it is drawn again only on input.
TEST(RepaintPacing, IdleWhenTheFirewallIsReported) {
  HeadlessApp h;
  settle(h);
  EXPECT_FALSE(h.frame().repaint_after.has_value());
}

TEST(RepaintPacing, EveryHundredFiftyMillisecondsWhileSomethingWaits) {
  HeadlessOptions o;
  o.firewall.probed = false;  // a platform whose report comes later
  HeadlessApp h(o);
  settle(h);
  EXPECT_EQ(h.frame().repaint_after, 150ms);
  FirewallState checked;
  checked.checked = true;
  h.app->firewall_cell->set(checked);
  EXPECT_FALSE(h.frame().repaint_after.has_value());
  {
    std::lock_guard lock(h.app->send_list->entries_mutex);
    h.app->send_list->entries.push_back(agent::PendingEntry{});
  }
  EXPECT_EQ(h.frame().repaint_after, 150ms);  // the send list is being prepared
}

TEST(Launch, ReceiveOpensTheReceiveTabWithTheCode) {
  HeadlessOptions o;
  o.request = LaunchReceive{"ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
  HeadlessApp h(o);
  h.frame();
  EXPECT_EQ(shown_page(*h.app), "receive");
  EXPECT_EQ(h.app->code_field, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_FALSE(h.app->overlay_start);  // cleared after the settings were applied
  EXPECT_NE(traced(*h.app, "button", "Paste code and receive"), nullptr);  // the receive tab's head
}

TEST(Launch, SendFilesOpensSendWithAFreshCode) {
  HeadlessOptions o;
  o.request = LaunchSendFiles{{"/tmp/a", "/tmp/b"}};
  HeadlessApp h(o);
  EXPECT_EQ(shown_page(*h.app), "send");
  EXPECT_EQ(h.app->code_field.size(), 30u);
  EXPECT_EQ(h.app->pending_send_paths, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
}

// A path on the command line that is not there: its notice, the send page, and the others kept.
TEST(Launch, AMissingPathGetsItsNotice) {
  HeadlessOptions o;
  o.request = LaunchSendFiles{{"/tmp/a"}, {"/gone/b.bin"}};
  HeadlessApp h(o);
  EXPECT_EQ(shown_page(*h.app), "send");
  EXPECT_EQ(h.app->pending_send_paths, (std::vector<std::string>{"/tmp/a"}));
  ASSERT_FALSE(h.app->notice_list.empty());
  EXPECT_EQ(h.app->notice_list.back(), "Couldn't add /gone/b.bin: No such file or directory");
}

TEST(Navigation, TabSwitchRules) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  app.overlay_settings = true;
  app.code_field = "KEEP";
  app.pending_handoff = std::pair<std::string, std::string>("a", "b");
  switch_tab(app, Page::Send);  // already there: the overlay closes, nothing else
  EXPECT_FALSE(app.overlay_settings);
  EXPECT_EQ(app.code_field, "KEEP");
  EXPECT_TRUE(app.pending_handoff.has_value());
  switch_tab(app, Page::Receive);  // idle: the code field empties
  EXPECT_EQ(app.code_field, "");
  EXPECT_FALSE(app.pending_handoff.has_value());
  show_send_page(app);  // idle with an empty field: a fresh code
  EXPECT_EQ(app.code_field.size(), 30u);
  app.transfer_shared->value.phase = 2;
  app.code_field = "RUNNING";
  switch_tab(app, Page::Receive);  // a session runs: the field stays
  EXPECT_EQ(app.code_field, "RUNNING");
}

TEST(FrameSteps, HardwareBenchmarkHandOff) {
  HeadlessApp h;
  auto& page = h.app->speedtest_page;
  BenchOutcome failed;
  failed.error = "disk full";
  page.bench_outcome->set(failed);
  h.frame();
  EXPECT_EQ(page.bench_error, "disk full");
  BenchOutcome measured;
  measured.result = nlohmann::json{{"hash_bps", 1}};
  page.bench_outcome->set(measured);
  h.frame();
  EXPECT_FALSE(page.bench_error.has_value());
  ASSERT_TRUE(page.bench_report.has_value());
  EXPECT_EQ((*page.bench_report)["hash_bps"], 1);
  EXPECT_FALSE(page.bench_outcome->copy().result.has_value());  // taken

  // The link's cipher choice reads the two measured rates: a result without a ChaCha20 rate
  // leaves them, one with both sets them (whatever else it lacks), one with a rate of 0 or none
  // sets neither.
  transport::set_crypto_throughputs(3e9, 2e9);
  const auto rates = [] {
    const auto r = transport::crypto_throughputs();
    return std::pair{r.aes_gcm_bps, r.chacha_bps};
  };
  struct Case {
    nlohmann::json result;
    std::pair<double, double> rates;
  } cases[] = {
      {{{"crypto_bps", 5e9}}, {3e9, 2e9}},
      {{{"crypto_bps", 5e9}, {"crypto_chacha_bps", 4e9}, {"disk", {{"read_bps", nullptr}}}}, {5e9, 4e9}},
      {{{"crypto_bps", 5e9}, {"crypto_chacha_bps", 0}}, {0, 0}},
      {{{"crypto_bps", nullptr}, {"crypto_chacha_bps", 4e9}}, {0, 0}},
  };
  for (const auto& c : cases) {
    BenchOutcome news;
    news.result = c.result;
    page.bench_outcome->set(news);
    h.frame();
    EXPECT_EQ(rates(), c.rates) << c.result.dump();
  }
  transport::set_crypto_throughputs(0, 0);
}

TEST(FrameSteps, ModalOpenAndTheStepOrder) {
  HeadlessApp h;
  std::vector<std::string> names;
  for (const auto& s : frame_steps()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"profile_switch", "window_fit", "hw_bench", "flash", "modal_open",
                                             "security_modal", "sas_modal", "offer_modal", "stop_confirm",
                                             "reset_confirm", "diagnostics_confirm", "speedtest_modal",
                                             "account_modal", "firewall_modal", "connection_modal", "tag_service",
                                             "tag_claim", "modal_keys", "file_offers", "chat_events", "settings_save",
                                             "cards", "upkeep", "update_notices", "update_install", "queued_send", "dropped_files", "theme",
                                             "drop_hint", "busy", "panels", "shortcuts", "central_panel",
                                             "repaint_pacing"}));
  FrameStep modal_open = nullptr;
  for (const auto& s : frame_steps()) {
    if (std::string_view(s.name) == "modal_open") modal_open = s.run;
  }
  ASSERT_NE(modal_open, nullptr);
  FrameOutput out;
  FrameInput in = h.base_input();
  Frame frame{in, out};
  h.app->security_level = 1;
  modal_open(*h.app, frame);
  EXPECT_FALSE(frame.modal_open);
  h.app->stop_confirm_open = true;
  modal_open(*h.app, frame);
  EXPECT_TRUE(frame.modal_open);
  h.app->stop_confirm_open = false;
  h.app->security_level = 3;
  modal_open(*h.app, frame);
  EXPECT_TRUE(frame.modal_open);
}

// The driver hands every key event of the frame to the toolkit's log, a tap's release (press
// and release between two frames) gets a frame of its own, and what the release did (items act
// on it) one more; then the window rests.
TEST(FrameDriver, KeysReachTheLogAndTapsAskForTheirRelease) {
  HeadlessApp h;
  settle(h);
  auto out = h.frame([](FrameInput& in) {
    for (int i = 0; i < 5; ++i) {
      in.keys.push_back({toolkit::Key::Escape, toolkit::KeyAction::Press, 0});
      in.keys.push_back({toolkit::Key::Escape, toolkit::KeyAction::Release, 0});
    }
  });
  EXPECT_EQ(h.app->toolkit.keys.presses(toolkit::Key::Escape), 5);
  EXPECT_EQ(out.repaint_after, 0ms);
  out = h.frame([](FrameInput& in) {
    in.pointer.pos = ImVec2(500, 500);
    in.pointer.pressed[0] = true;  // clicked and let go before the frame
  });
  EXPECT_EQ(out.repaint_after, 0ms);
  EXPECT_EQ(h.frame().repaint_after, 0ms);
  EXPECT_FALSE(h.frame().repaint_after.has_value());
}

}  // namespace
}  // namespace nilvo::gui

namespace nilvo::gui {
namespace {


// A fresh record: the settings it would save are the ones it holds, the firewall report of the
// platform is in, and the start page follows show_start_page.
TEST(Construction, FreshRecord) {
  testing::HeadlessOptions as_built;
  as_built.security_level = 3;
  testing::HeadlessApp h(as_built);
  EXPECT_EQ(h.app->saved_settings_json, settings_json(*h.app));
  EXPECT_TRUE(h.app->firewall_cell->copy().checked);
  EXPECT_TRUE(h.app->overlay_start);
  EXPECT_EQ(h.app->code_field.size(), 30u);
  EXPECT_EQ(h.app->settings.signal, "wss://hub.nilvo.app/ws");
  EXPECT_EQ(h.app->security_level, 3);
}

}  // namespace
}  // namespace nilvo::gui

namespace nilvo::gui {
namespace {

// A notification asked for by a frame reaches the platform on the blocking pool, with a handle
// the record keeps until the job is over.
TEST(PlatformActions, NotificationsRunAsJobsOfTheRecord) {
  testing::HeadlessApp h;
  h.app->services.runtime = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2});
  h.app->services.runtime->start();
  run_platform_actions(*h.app, {ShowNotification{"New message", "hi"}, RequestAttention{}});
  ASSERT_EQ(h.app->platform_jobs.size(), 1u);
  ASSERT_TRUE(testkit::eventually([&] { return h.app->platform_jobs[0].is_finished(); }));
  {
    std::lock_guard lock(h.platform->mutex);
    ASSERT_EQ(h.platform->notifications.size(), 1u);
    EXPECT_EQ(h.platform->notifications[0].first, "New message");
  }
  run_platform_actions(*h.app, {});
  EXPECT_TRUE(h.app->platform_jobs.empty());  // finished jobs are dropped
  h.app->services.runtime->stop();
  h.app->services.runtime->join();
}

}  // namespace
}  // namespace nilvo::gui
