// The status bar's model: the state label and colour of each phase and role, the verification
// item only while connecting or running with a code (the verified tag peer instead of the code),
// the path's label in its order of precedence (the cloud's transport line while the cloud tab
// is in view and nothing is transferred), the firewall shield only for a checked firewall
// that is on, and the rates on the side the session moves data.
#include "gui/views/transfer/status_bar.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/transfer/roads.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using testing::HeadlessApp;

// A send hosts while it waits for a receiver (and in a fan-out lobby) and is connected once a
// receiver's link is up; a session that ended leaves the bar idle, not "Disconnected".
TEST(StatusBar, StateOfEachPhaseAndRole) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  app.overlay_start = false;  // the Send page in view
  struct Case {
    std::uint8_t phase;
    std::uint8_t role;
    const char* sas;
    const char* key;
    toolkit::Rgba colour;
    const char* reconnect = "";
  } cases[] = {
      {kPhaseIdle, 0, "", "statusbar.idle", kStateGrey},
      {kPhaseConnecting, 1, "", "statusbar.connecting", kStateAmber},
      {kPhaseConnecting, 0, "", "status.hosting", kStateAmber},
      // The hub refused the send: its code is of no use until the room is back.
      {kPhaseConnecting, 0, "", "statusbar.connecting", kStateAmber, "signal dial 127.0.0.1:9: Connection refused"},
      {kPhaseRunning, 0, "4821-0937", "status.connected", kStateGreen},
      {kPhaseRunning, 0, "", "status.hosting", kStateGreen},  // a fan-out lobby
      {kPhaseRunning, 1, "4821-0937", "status.connected", kStateGreen},
      {kPhaseDone, 1, "", "statusbar.idle", kStateGrey},
      {kPhaseDone, 0, "", "statusbar.idle", kStateGrey},
      {kPhaseFailed, 0, "", "status.error", kStateRed},
  };
  for (const auto& c : cases) {
    app.session_role = c.role;
    app.transfer_shared->value.sas_code = c.sas;
    app.transfer_shared->value.status_line = c.reconnect;
    StatusSnapshot s;
    s.state = c.phase;
    const auto m = status_bar_model(app, s);
    EXPECT_EQ(m.state, tr(c.key)) << c.key;
    EXPECT_EQ(m.state_colour, c.colour) << c.key;
  }

  // A failed receive: its error in the bar on the Receive page and on Activity, not on the Send
  // page, the settings or the start page.
  app.session_role = 1;
  StatusSnapshot failed;
  failed.state = kPhaseFailed;
  struct Where {
    Page tab;
    bool activity, settings, start;
    bool error;
  } const places[] = {{Page::Receive, false, false, false, true}, {Page::Send, true, false, false, true},
                      {Page::Send, false, false, false, false},   {Page::Receive, false, true, false, false},
                      {Page::Receive, false, false, true, false}, {Page::Cloud, false, false, false, false}};
  for (const auto& w : places) {
    app.selected_tab = w.tab;
    app.overlay_activity = w.activity;
    app.overlay_settings = w.settings;
    app.overlay_start = w.start;
    const auto m = status_bar_model(app, failed);
    EXPECT_EQ(m.state, tr(w.error ? "status.error" : "statusbar.idle")) << static_cast<int>(w.tab) << w.activity;
  }
}

// The code is shown (and copied) only while connecting or running; a confirmed tag peer of the
// session's room shows as verified instead, an unconfirmed one leaves the code.
TEST(StatusBar, VerificationItem) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  app.transfer_shared->value.sas_code = "4821-0937";
  for (std::uint8_t phase : {kPhaseIdle, kPhaseConnecting, kPhaseRunning, kPhaseDone, kPhaseFailed}) {
    StatusSnapshot s;
    s.state = phase;
    const auto m = status_bar_model(app, s);
    const bool shown = phase == kPhaseConnecting || phase == kPhaseRunning;
    EXPECT_EQ(m.show_verify, shown) << int(phase);
    EXPECT_EQ(m.code, shown ? "4821-0937" : "") << int(phase);
    EXPECT_FALSE(m.verified);
  }
  app.code_field = "t#room";
  auto entry = tag::TagPeerTable::set_pending_tag_peer(app.tag_peer_cell, "t#room", "ana", "o-1");
  StatusSnapshot s;
  s.state = kPhaseRunning;
  EXPECT_FALSE(status_bar_model(app, s).verified) << "not confirmed yet";
  app.tag_peer_cell->mark_pin_confirmed("t#room");
  const auto m = status_bar_model(app, s);
  ASSERT_TRUE(m.verified);
  EXPECT_EQ(*m.verified, fill_placeholder(tr("status.verified_peer"), "{tag}", "@ana"));
}

TEST(StatusBar, PathInItsOrder) {
  HeadlessApp h;
  struct Case {
    std::uint8_t phase, relayed, lan, kind, ipv6;
    const char* key;
    std::optional<toolkit::Rgba> colour;
  } cases[] = {
      {kPhaseRunning, 1, 1, 2, 0, "statusbar.net_lan", kStateGreen},
      {kPhaseRunning, 1, 0, 1, 0, "statusbar.net_relay", kStateRed},
      {kPhaseRunning, 0, 0, 0, 0, "statusbar.net_pending", kStateGrey},
      {kPhaseRunning, 0, 0, 1, 1, "statusbar.net_quic", kStateGreen},
      {kPhaseRunning, 0, 0, 2, 0, "statusbar.net_https", kStateAmber},
      {kPhaseConnecting, 0, 1, 1, 0, "statusbar.net_idle", std::nullopt},
  };
  for (const auto& c : cases) {
    StatusSnapshot s;
    s.state = c.phase;
    s.flags[0] = c.relayed;
    s.flags[1] = c.lan;
    s.flags[2] = c.kind;
    s.flags[3] = c.ipv6;
    const auto m = status_bar_model(*h.app, s);
    EXPECT_EQ(m.path, tr(c.key)) << c.key;
    EXPECT_EQ(m.path_colour, c.colour) << c.key;
    EXPECT_EQ(m.ipv6, c.ipv6 == 1 && c.phase == kPhaseRunning) << c.key;
  }
}

// A fan-out lobby has no link of its own: no route while no receiver joined (nothing is being
// negotiated), the receivers' once the fan-out's pass told it.
TEST(StatusBar, AFanOutLobbyShowsTheRouteOfItsReceivers) {
  HeadlessApp h;
  std::uint32_t completed = 0;
  const auto apply_host_event_now = [&](GuiApp& app, agent::HostEvent e) {
    std::lock_guard lock(app.transfer_shared->mutex);
    apply_host_event(app.transfer_shared->value, e, false, completed, runtime::SteadyTime{});
  };
  apply_host_event_now(*h.app, agent::FanoutOpen{});
  StatusSnapshot s;
  s.state = kPhaseRunning;
  EXPECT_EQ(status_bar_model(*h.app, s).path, tr("statusbar.net_idle"));
  agent::FanoutReceiver r;
  r.sas = "12345678";
  r.transport = 1;
  apply_host_event_now(*h.app, agent::FanoutPass{{}, {r}});
  {
    std::lock_guard lock(h.app->transfer_shared->mutex);
    s.flags[2] = h.app->transfer_shared->value.link_kind;
  }
  EXPECT_EQ(status_bar_model(*h.app, s).path, tr("statusbar.net_quic"));
}

// The hosted cloud's transport takes the path's place only while nothing is transferred and the
// cloud tab is the page in view (the start and contacts pages over it keep it in view; the
// settings, activity and speed-test pages do not), and only once the tab's client has a line.
TEST(StatusBar, CloudTransportLineWhileTheCloudTabIsInView) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  const std::string line = "Transport: HTTPS \xC2\xB7 HTTP/1.1 [http1]";
  std::optional<GuiApp::CloudTransportLine> served = GuiApp::CloudTransportLine{line, tr("cloud.protocol_tip")};
  app.cloud_transport_line = [&](GuiApp&) { return served; };
  struct Case {
    const char* name;
    std::uint8_t phase;
    Page tab;
    bool settings, activity, speedtest, start, contacts;
    bool shown;
  } cases[] = {
      {"idle on the cloud tab", kPhaseIdle, Page::Cloud, false, false, false, false, false, true},
      {"after a transfer ended", kPhaseDone, Page::Cloud, false, false, false, false, false, true},
      {"connecting", kPhaseConnecting, Page::Cloud, false, false, false, false, false, true},
      {"start page over it", kPhaseIdle, Page::Cloud, false, false, false, true, false, true},
      {"contacts over it", kPhaseIdle, Page::Cloud, false, false, false, false, true, true},
      {"a transfer runs", kPhaseRunning, Page::Cloud, false, false, false, false, false, false},
      {"settings over it", kPhaseIdle, Page::Cloud, true, false, false, false, false, false},
      {"activity over it", kPhaseIdle, Page::Cloud, false, true, false, false, false, false},
      {"speed test over it", kPhaseIdle, Page::Cloud, false, false, true, false, false, false},
      {"the storage tab", kPhaseIdle, Page::Connections, false, false, false, false, false, false},
      {"the send tab", kPhaseIdle, Page::Send, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    app.selected_tab = c.tab;
    app.overlay_settings = c.settings;
    app.overlay_activity = c.activity;
    app.overlay_speedtest = c.speedtest;
    app.overlay_start = c.start;
    app.overlay_contacts = c.contacts;
    StatusSnapshot s;
    s.state = c.phase;
    s.flags[2] = 1;
    const auto m = status_bar_model(app, s);
    if (c.shown) {
      EXPECT_EQ(m.path, line) << c.name;
      EXPECT_FALSE(m.path_colour) << c.name;  // dimmed
      EXPECT_EQ(m.path_tip, tr("cloud.protocol_tip")) << c.name;
    } else {
      EXPECT_NE(m.path, line) << c.name;
      EXPECT_EQ(m.path_tip, tr("settings.transport_tip")) << c.name;
    }
  }
  // No answer yet: the idle dash.
  served.reset();
  app.selected_tab = Page::Cloud;
  app.overlay_settings = app.overlay_activity = app.overlay_speedtest = app.overlay_start = app.overlay_contacts = false;
  StatusSnapshot idle;
  EXPECT_EQ(status_bar_model(app, idle).path, tr("statusbar.net_idle"));
}

// The account's summary writes the plan as the account views do; the free plan has no storage
// (its caps of one byte on the hub) and says so instead of "0 B / 1 B".
TEST(StatusBar, AccountSummaryOfAPaidAndOfTheFreePlan) {
  set_ui_language("en");
  GuiApp::AccountUsage paid;
  paid.plan = "premium";
  paid.storage_limit = 419430400;
  paid.egress_limit = 0;
  EXPECT_EQ(account_summary_text(paid),
            "Plan: premium \u00b7 Storage: 0 B / 419.4 MB \u00b7 \u2b06 0 B / unlimited \u00b7 \u2b07 0 B / unlimited");
  GuiApp::AccountUsage free;
  free.plan = "free";
  free.storage_limit = 1;
  free.ingress_limit = 1;
  free.egress_limit = 10737418240ull;
  EXPECT_EQ(account_summary_text(free), "Plan: free \u00b7 The free plan has no cloud storage.");
}

// The cloud tab's uploads and downloads, while no session runs, are the bar's state and rates
// (not "Idle" and 0); a running session keeps its own.
TEST(StatusBar, CloudJobsWhileNoSessionRuns) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  std::optional<GuiApp::CloudActivity> jobs = GuiApp::CloudActivity{true, false, 3'000'000, 0};
  app.cloud_activity = [&](GuiApp&) { return jobs; };
  auto m = status_bar_model(app, StatusSnapshot{});
  EXPECT_EQ(m.state, tr("cloud.status_uploading"));
  EXPECT_EQ(m.state_colour, kStateGreen);
  EXPECT_EQ(m.up_rate, format_rate(3'000'000));
  EXPECT_EQ(m.down_rate, format_rate(0));
  jobs = GuiApp::CloudActivity{false, true, 0, 1'000'000};
  m = status_bar_model(app, StatusSnapshot{});
  EXPECT_EQ(m.state, tr("cloud.status_downloading"));
  EXPECT_EQ(m.down_rate, format_rate(1'000'000));
  StatusSnapshot running;
  running.state = kPhaseRunning;
  running.recv_rate = 5'000'000;
  m = status_bar_model(app, running);
  EXPECT_EQ(m.down_rate, format_rate(5'000'000));
  EXPECT_NE(m.state, tr("cloud.status_downloading"));
  jobs.reset();
  EXPECT_EQ(status_bar_model(app, StatusSnapshot{}).state, tr("statusbar.idle"));
}

TEST(StatusBar, FirewallShieldAndRates) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  struct Case {
    bool checked, enabled, busy, rule;
    bool shown;
    toolkit::Rgba colour;
    std::string tip;
  } cases[] = {
      {false, true, false, false, false, kStateRed, ""},
      {true, false, false, false, false, kStateRed, ""},
      {true, true, true, false, true, kStateAmber, tr("firewall.adding")},
      {true, true, false, true, true, kStateGreen, tr("firewall.added")},
      {true, true, false, false, true, kStateRed, tr("firewall.prompt") + "\n" + tr("firewall.add_button")},
  };
  for (const auto& c : cases) {
    FirewallState state;
    state.checked = c.checked;
    state.enabled = c.enabled;
    state.busy = c.busy;
    state.rule_present = c.rule;
    app.firewall_cell->set(state);
    const auto m = status_bar_model(app, StatusSnapshot{});
    EXPECT_EQ(m.show_firewall, c.shown) << c.tip;
    if (c.shown) {
      EXPECT_EQ(m.firewall_colour, c.colour) << c.tip;
      EXPECT_EQ(m.firewall_tip, c.tip);
    }
  }
  StatusSnapshot s;
  s.state = kPhaseRunning;
  s.recv_rate = 2'500'000;
  s.connection_count = 3;
  const auto m = status_bar_model(app, s);
  EXPECT_EQ(m.down_rate, format_rate(2'500'000));
  EXPECT_EQ(m.up_rate, format_rate(0));
  EXPECT_EQ(m.links, 3u);
  // The last rates of a session that ended do not stay on the bar.
  for (auto ended : {kPhaseDone, kPhaseFailed, kPhaseIdle}) {
    s.state = ended;
    s.send_rate = 1'000'000;
    EXPECT_EQ(status_bar_model(app, s).down_rate, format_rate(0));
    EXPECT_EQ(status_bar_model(app, s).up_rate, format_rate(0));
  }
}

}  // namespace
}  // namespace nilvo::gui
