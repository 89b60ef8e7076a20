// The settings page's views: their model functions by tables of cases, and the page itself in
// the headless context (clicks at the traced items, the lock while a transfer runs, the save of
// a changed value over a file another program changed meanwhile).
#include "gui/views/settings/connection_view.hpp"
#include "gui/views/settings/desktop_entries_view.hpp"
#include "gui/views/settings/general_view.hpp"
#include "gui/views/settings/privacy_help_view.hpp"
#include "gui/views/settings/profile_view.hpp"
#include "gui/views/settings/registry_entries.hpp"
#include "gui/views/settings/security_view.hpp"
#include "gui/views/settings/settings_page.hpp"

#include "agent/base/sas_gate.hpp"
#include "agent/runner/ledger_files.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/runner/ledger_rows.hpp"
#include "agent/usage/usage_report.hpp"
#include "core/atomic_file.hpp"
#include "core/userdirs.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/profile_reset.hpp"
#include "gui/app/settings_mirror.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"
#include "gui/app/account_tasks.hpp"
#include "gui/toolkit/modal.hpp"
#include "signal/cells.hpp"
#include "settings/app_settings.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nilvo::gui::views {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessApp;

agent::LocalInterface iface(std::string name, std::string addr, bool usable = true, bool is_virtual = false) {
  return {std::move(name), boost::asio::ip::make_address(addr), usable, is_virtual, std::nullopt};
}

// --- model functions ----------------------------------------------------------------------------

TEST(ConnectionModel, PolicyFromTheRouteFlagsAndBack) {
  struct Case {
    bool relay, no_fallback, force_turn;
    RoutePolicy policy;
  } cases[] = {
      {false, false, false, RoutePolicy::Automatic}, {false, true, false, RoutePolicy::DirectOnly},
      {true, false, false, RoutePolicy::RelayOnly},  {true, true, false, RoutePolicy::RelayOnly},
      {true, false, true, RoutePolicy::TurnOnly},    {false, true, true, RoutePolicy::TurnOnly},
  };
  for (const auto& c : cases) {
    SettingsMirror s;
    s.relay = c.relay;
    s.no_fallback = c.no_fallback;
    s.force_turn = c.force_turn;
    EXPECT_EQ(route_policy(s), c.policy) << c.relay << c.no_fallback << c.force_turn;
    set_route_policy(s, route_policy(s));  // normalised: one flag at most
    EXPECT_EQ(int(s.relay) + int(s.no_fallback) + int(s.force_turn), c.policy == RoutePolicy::Automatic ? 0 : 1);
    EXPECT_EQ(route_policy(s), c.policy);
  }
}

TEST(ConnectionModel, CompressionRemembersTheLastCodec) {
  SettingsMirror s;  // no codec in the file: switching on gives zstd
  set_compression(s, true);
  EXPECT_EQ(s.compress_codec, 1);
  choose_codec(s, 2);
  set_compression(s, false);
  EXPECT_EQ(s.compress_codec, 0);
  EXPECT_EQ(shown_codec(s), 2);  // the drop-down shows the remembered lz4 while off
  set_compression(s, true);
  EXPECT_EQ(s.compress_codec, 2);
  choose_codec(s, 7);  // not a codec: nothing moves
  EXPECT_EQ(s.compress_codec, 2);
  EXPECT_TRUE(compression_on(s));
}

TEST(ConnectionModel, MulticonnectMovesOnlyAnAutoTransport) {
  struct Case {
    std::uint8_t transport;
    bool was, now;
    std::uint8_t after;
  } cases[] = {{0, false, true, 1}, {2, false, true, 2}, {1, false, true, 1}, {0, true, false, 0}, {0, true, true, 0}};
  for (const auto& c : cases) {
    SettingsMirror s;
    s.transport = c.transport;
    s.multiconnect = c.was;
    set_multiconnect(s, c.now);
    EXPECT_EQ(s.transport, c.after) << int(c.transport) << c.was << c.now;
    EXPECT_EQ(s.multiconnect, c.now);
  }
}

TEST(ConnectionModel, BondableInterfacesPreferIpv4PerInterface) {
  const std::vector<agent::LocalInterface> list = {
      iface("wlan0", "192.168.1.20"), iface("wlan0", "2001:db8::20"),  // IPv4 present: IPv6 hidden
      iface("wwan0", "2001:db8:1::5"),                                   // IPv6 only: shown
      iface("lo", "127.0.0.1", false),      iface("eth0", "169.254.3.3", false),
      iface("docker0", "172.17.0.1", true, true),
      iface("eth1", "10.0.0.7"),
  };
  const auto shown = bondable_interfaces(list);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].label, "wlan0  192.168.1.20");
  EXPECT_EQ(shown[1].label, "wwan0  2001:db8:1::5");
  EXPECT_EQ(shown[2].address, "10.0.0.7");
  EXPECT_TRUE(bondable_interfaces({iface("lo", "::1", false)}).empty());

  std::vector<std::string> selected = {"10.0.0.7", "9.9.9.9", "10.0.0.7"};
  set_interface_selected(selected, "10.0.0.7", true);  // present: no duplicate
  EXPECT_EQ(selected.size(), 3u);
  set_interface_selected(selected, "10.0.0.7", false);  // every copy goes; the stale one stays
  EXPECT_EQ(selected, std::vector<std::string>{"9.9.9.9"});
  set_interface_selected(selected, "192.168.1.20", true);
  EXPECT_EQ(selected, (std::vector<std::string>{"9.9.9.9", "192.168.1.20"}));
}

TEST(GeneralModel, LanguageTextAndUnits) {
  set_ui_language("en");
  struct Case {
    const char* code;
    const char* shown;
  } cases[] = {{"auto", "Auto (System)"}, {"de", "Deutsch"}, {"uk", "Українська"}, {"xx", "English"}, {"DE", "English"}};
  for (const auto& c : cases) EXPECT_EQ(language_closed_text(c.code), c.shown) << c.code;

  for (const char* w : {"mbs", "mbps", "MBS"}) {
    choose_speed_units(w);
    EXPECT_EQ(speed_units_word(), std::string_view(w) == "mbs" ? "mbs" : "mbps") << w;
  }
  for (const char* w : {"mib", "gb", "mb", "tb"}) {
    choose_storage_units(w);
    const std::string_view v(w);
    EXPECT_EQ(storage_units_word(), v == "tb" ? "mb" : v) << w;
  }
  choose_storage_units("gb");
  EXPECT_EQ(format_size(9'999'999), format_size(9'999'999, 0));  // below 10 MB: decimal
  EXPECT_NE(format_size(10'000'000), format_size(10'000'000, 0));
  choose_storage_units("mb");
  choose_speed_units("mbps");
}

TEST(SecurityModel, LevelAndVerificationSwitch) {
  testing::HeadlessOptions unchosen;
  unchosen.security_level = 3;
  HeadlessApp h(unchosen);
  GuiApp& app = *h.app;
  ASSERT_EQ(app.security_level, 3);  // none chosen: the edited level shows
  EXPECT_EQ(edited_security_level(app), 1);
  EXPECT_TRUE(apply_security_level(app, 2));
  EXPECT_EQ(agent::sas_confirm_mode(), agent::SecurityProfile::Paranoid);
  EXPECT_FALSE(apply_security_level(app, 2));  // already applied: nothing to write
  EXPECT_EQ(settings_snapshot(app).security_profile, "paranoid");

  agent::set_enforce_verification(false);
  auto t = verification_toggle(2);
  EXPECT_FALSE(t.enabled);
  EXPECT_TRUE(t.checked);  // paranoid shows it checked without touching the flag
  EXPECT_FALSE(agent::enforce_verification());
  t = verification_toggle(1);
  EXPECT_TRUE(t.enabled);
  EXPECT_FALSE(t.checked);
  set_verification(app, true);
  EXPECT_TRUE(agent::enforce_verification());
  EXPECT_EQ(settings_snapshot(app).enforce_verification, true);
  set_verification(app, false);
  apply_security_level(app, 1);
  agent::reset_sas_gate_for_tests();
}

TEST(PrivacyModel, SummaryLineAndDates) {
  set_ui_language("en");
  EXPECT_EQ(utc_date(1736380800), "2025-01-09");  // midnight UTC
  EXPECT_EQ(utc_date(1736380799), "2025-01-08");
  EXPECT_EQ(diagnostics_summary_text(std::nullopt, 0), "Nothing recorded yet.");
  EXPECT_EQ(diagnostics_summary_text(LedgerCounts{}, 0), "Nothing recorded yet.");
  // Records held in memory only are not said to be kept on the device: they are counted apart.
  const std::string unsaved = "record(s) of this run are held in memory only and not stored";
  LedgerCounts memory_only{0, 0, std::nullopt, {}, 8};
  EXPECT_EQ(diagnostics_summary_text(memory_only, 1736380800),
            "8 " + unsaved +
                ": no profile key is held (sign in while the hub's key service can be reached).");
  LedgerCounts files{5, 4096, 1736380799, {}};
  EXPECT_EQ(diagnostics_summary_text(files, 1800000000), "5 record(s) · " + format_size(4096) + " · since 2025-01-08");
  LedgerCounts both{5, 4096, 1736380799, {}, 2};
  EXPECT_TRUE(diagnostics_summary_text(both, 1800000000).starts_with("5 record(s) · " + format_size(4096) + " · since 2025-01-08 2 " + unsaved));
}

TEST(ProfileModel, SignInStates) {
  AccountRecord a;
  EXPECT_EQ(sign_in_shown(a), SignInShown::SignedOut);
  a.busy = true;
  EXPECT_EQ(sign_in_shown(a), SignInShown::SigningIn);
  a.display = "ana";
  EXPECT_EQ(sign_in_shown(a), SignInShown::SignedIn);
}

// The tag line: the tag once there is one (its inbox note while receiving by tag is on and the
// inbox is down), the claim button only once the service is known to take a claim.
TEST(ProfileModel, TagLine) {
  struct Case {
    const char* name;
    bool signed_in, profile_known, in_flight;
    std::optional<std::string> my_tag;
    bool tag_enabled, online;
    ProfileTagLine line;
    bool offline;
  } cases[] = {
      {"signed out", false, true, false, std::nullopt, true, false, ProfileTagLine::Unclaimed, false},
      {"status not known", true, false, false, std::nullopt, true, false, ProfileTagLine::Unclaimed, false},
      {"request in flight", true, true, true, std::nullopt, true, false, ProfileTagLine::Unclaimed, false},
      {"may choose", true, true, false, std::nullopt, true, false, ProfileTagLine::Choose, false},
      {"tag, inbox down", true, true, false, "ana", true, false, ProfileTagLine::Current, true},
      {"tag, inbox up", true, true, false, "ana", true, true, ProfileTagLine::Current, false},
      {"tag, receiving off", true, true, false, "ana", false, false, ProfileTagLine::Current, false},
  };
  for (const auto& c : cases) {
    TagUiState tag;
    tag.profile_known = c.profile_known;
    tag.profile_in_flight = c.in_flight;
    tag.my_tag = c.my_tag;
    tag.inbox_online = c.online;
    const ProfileTagView v = profile_tag_view(tag, c.signed_in, c.tag_enabled);
    EXPECT_EQ(v.line, c.line) << c.name;
    EXPECT_EQ(v.offline, c.offline) << c.name;
    EXPECT_EQ(v.text, c.my_tag ? fill_placeholder(tr("tag.settings_current"), "{tag}", "@" + *c.my_tag)
                               : tr("tag.settings_unclaimed"))
        << c.name;
  }
}

// --- the Profile section against the account record, the hub's cells and the tag service ----------

// The sign-in client's steps as no-ops: a sign-out here touches no keychain.
std::shared_ptr<AccountSteps> quiet_account_steps() {
  auto steps = std::make_shared<AccountSteps>();
  steps->forget = [] {};
  steps->bearer = [](std::optional<std::string>) {};
  steps->forget_identity_seed = [] {};
  return steps;
}

struct HubCells {
  ~HubCells() {
    signal::clear_plan_cell();
    signal::reset_session_cells();
  }
};

// The hub refused this version and sent its plan: the send page shows the update-required box and
// the Profile section the plan line. Sign out there: the refusal, the hub's limits and the plan
// line go, and the send page draws no box from the next frame on; the one-time notice stays.
TEST(ProfileSection, SignOutEndsTheHubsRefusalItsBoxAndThePlanLine) {
  set_ui_language("en");
  HubCells cells;
  HeadlessApp h;
  GuiApp& app = *h.app;
  register_settings_page(app);
  app.security_level = 1;  // no security-level dialog in front
  app.account_steps = quiet_account_steps();
  AccountRecord ana;
  ana.display = "ana";
  app.account_state->set(ana);
  app.overlay_start = false;
  signal::session_cell_set("basic", 0);
  signal::SignalError refusal;
  refusal.message = "this nilvo is too old for this hub";
  refusal.code = "upgradeRequired";
  refusal.min_app = "9.0.0";
  signal::store_last_upgrade_required(refusal);
  for (int i = 0; i < 3; ++i) h.frame();
  ASSERT_NE(testing::traced(app, "label", refusal.message), nullptr) << "the box on the send page";
  const auto notices = app.notice_list;

  app.overlay_settings = true;
  h.frame();
  ASSERT_TRUE(testing::click_traced(h, "choice", "Profile"));
  EXPECT_NE(testing::traced(app, "label", "Plan: basic \xC2\xB7 max " + tr("plan.unlimited")), nullptr);
  ASSERT_TRUE(testing::click_traced(h, "button", "Sign out"));
  h.frame();
  EXPECT_FALSE(signal::last_upgrade_refusal());
  EXPECT_FALSE(signal::last_limits());
  EXPECT_FALSE(signal::session_cell_get());
  EXPECT_FALSE(app.account_state->copy().display);
  EXPECT_EQ(testing::traced(app, "label", "Plan: basic \xC2\xB7 max " + tr("plan.unlimited")), nullptr);
  EXPECT_NE(testing::traced(app, "button", "Sign in"), nullptr);

  app.overlay_settings = false;
  for (int i = 0; i < 2; ++i) h.frame();
  EXPECT_EQ(testing::traced(app, "label", refusal.message), nullptr) << "no box after the sign-out";
  for (const auto& line : notices) {
    EXPECT_NE(std::find(app.notice_list.begin(), app.notice_list.end(), line), app.notice_list.end()) << line;
  }
}

// A failed sign-in shows its error in red in the section; without the hub's limits the plan line
// comes from the account's plan claim; the "Receive files by @tag" switch tells the tag service and
// stops the inbox when it goes off (without a tag only the setting changes).
TEST(ProfileSection, TheErrorThePlanClaimAndTheTagSwitch) {
  set_ui_language("en");
  HubCells cells;
  testing::TagHarness t;
  struct SignOut {
    testing::TagHarness& t;
    ~SignOut() { t.sign_out(); }
  } signed_out{t};
  GuiApp& app = t.app();
  register_settings_page(app);
  app.security_level = 1;
  app.overlay_start = false;
  app.overlay_settings = true;
  app.settings_section = 1;
  AccountRecord failed;
  failed.error = "timed out waiting for the browser redirect";
  app.account_state->set(failed);
  t.frame();
  EXPECT_NE(testing::traced(app, "error", "timed out waiting for the browser redirect"), nullptr);

  t.ready();  // signed in, the tag "ann", its inbox running
  app.security_level = 1;
  {
    std::lock_guard lock(app.account_state->mutex);
    app.account_state->value.display = "ann";
    app.account_state->value.plan = " Premium";
    app.account_state->value.error.reset();
  }
  t.frame();
  EXPECT_NE(testing::traced(app, "label", "Plan: premium \xC2\xB7 max unlimited"), nullptr);
  ASSERT_EQ(t.tasks->count("stream"), 1);
  ASSERT_TRUE(testing::click_traced(t.h, "switch", "Receive files by @tag"));
  EXPECT_FALSE(app.settings.tag_enabled);
  EXPECT_TRUE(t.tasks->streams[0]->cancelled) << "the inbox stops";
  ASSERT_EQ(t.tasks->count("set_enabled"), 1) << "the tag service is told";
  EXPECT_FALSE(t.tasks->last("set_enabled")->trust);
  t.frame();
  ASSERT_TRUE(testing::click_traced(t.h, "switch", "Receive files by @tag"));
  ASSERT_EQ(t.tasks->count("set_enabled"), 2);
  EXPECT_TRUE(t.tasks->last("set_enabled")->trust);

  testing::TagHarness none;
  struct SignOutNone {
    testing::TagHarness& t;
    ~SignOutNone() { t.sign_out(); }
  } none_signed_out{none};
  register_settings_page(none.app());
  none.app().security_level = 1;
  none.app().overlay_start = false;
  none.app().overlay_settings = true;
  none.app().settings_section = 1;
  none.ready(std::nullopt);
  none.app().security_level = 1;
  ASSERT_TRUE(testing::click_traced(none.h, "button", "Later"));  // the claim dialog a new tag gets
  ASSERT_TRUE(testing::click_traced(none.h, "switch", "Receive files by @tag"));
  EXPECT_FALSE(none.app().settings.tag_enabled);
  EXPECT_EQ(none.tasks->count("set_enabled"), 0) << "no tag: nothing to tell";
}

// The security-level dialog of a profile without a level is the settings family's: its texts
// stay within 460 points, the hints are in the small weak style (lower than the intro's lines),
// and Continue hands the chosen level to the engine.
TEST(SecurityDialog, TheLevelIsChosenInTheFamilysDialog) {
  set_ui_language("en");
  testing::HeadlessOptions unchosen;
  unchosen.security_level = 3;
  HeadlessApp h(unchosen);
  GuiApp& app = *h.app;
  register_settings_page(app);
  app.overlay_start = false;
  for (int i = 0; i < 3; ++i) h.frame();
  const auto* dialog = testing::traced(app, "dialog", "Choose your security level");
  ASSERT_NE(dialog, nullptr);
  const auto* intro = testing::traced(app, "label", tr("security.intro"));
  const auto* hint = testing::traced(app, "label", tr("security.paranoid_hint"));
  ASSERT_TRUE(intro && hint);
  EXPECT_LE(intro->max.x - intro->min.x, 460.5f);
  EXPECT_LE(hint->max.x - hint->min.x, 460.5f);
  const float intro_lines = (intro->max.y - intro->min.y) / toolkit::kBodySize;
  EXPECT_GT(intro_lines, 2.0f) << "the introduction wraps at 460 points";
  ASSERT_TRUE(testing::click_traced(h, "radio", "Paranoid"));
  ASSERT_TRUE(testing::click_traced(h, "button", "Continue"));
  EXPECT_EQ(app.security_level, 2);
  EXPECT_EQ(agent::sas_confirm_mode(), agent::SecurityProfile::Paranoid);
  agent::reset_sas_gate_for_tests();
}

// --- desktop entries ----------------------------------------------------------------------------

class DesktopEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }
  testkit::ScratchDir home{"gui-entries"};
};

TEST_F(DesktopEntries, OnWritesOffRemovesFailuresKeepTheState) {
  auto files = desktop_entry_files();
  ASSERT_TRUE(files);
  EXPECT_EQ(files->autostart, home.path() / "config" / "autostart" / "nilvo.desktop");
  EXPECT_EQ(files->send_with, home.path() / "data" / "applications" / "nilvo-send.desktop");
  EXPECT_EQ(read_entry_state(files->autostart), EntryState::Off);
  const fs::path exe = "/opt/nilvo/nilvo_gui";
  for (auto [kind, file] : {std::pair{DesktopEntryKind::Autostart, files->autostart},
                            std::pair{DesktopEntryKind::SendWith, files->send_with}}) {
    EXPECT_EQ(change_desktop_entry(kind, file, exe, true), EntryState::On);
    EXPECT_EQ(read_entry_state(file), EntryState::On);
    const auto text = core::read_file_text(file);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(kind == DesktopEntryKind::SendWith ? "Exec=\"/opt/nilvo/nilvo_gui\" %F\n"
                                                            : "Exec=\"/opt/nilvo/nilvo_gui\"\n"),
              std::string::npos);
    EXPECT_EQ(change_desktop_entry(kind, file, exe, false), EntryState::Off);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(change_desktop_entry(kind, file, exe, false), EntryState::Off);  // missing counts as removed
  }
  EXPECT_FALSE(change_desktop_entry(DesktopEntryKind::Autostart, files->autostart, std::nullopt, true));
  // A folder that cannot be made (a file stands in its place): the failure's text, nothing written.
  fs::remove_all(home.path() / "config" / "autostart");
  std::ofstream(home.path() / "config" / "autostart") << "x";
  auto failed = change_desktop_entry(DesktopEntryKind::Autostart, files->autostart, exe, true);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("autostart"), std::string::npos);
}

// An installer's "Send with Nilvo" entry for every user: the switch shows it on; unticking removes
// the user's own entry, stays ticked and says why. Without that entry the switch goes off.
TEST_F(DesktopEntries, AnEntryForEveryUserStaysAndTheSwitchSaysWhy) {
  set_ui_language("en");
  const fs::path system = home.path() / "system";
  ::setenv("XDG_DATA_DIRS", ("relative/ignored:" + system.string()).c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("XDG_DATA_DIRS"); }
  } unset;
  fs::create_directories(system / "applications");
  std::ofstream(system / "applications" / "nilvo-send.desktop") << "[Desktop Entry]\n";
  HeadlessApp h;
  GuiApp& app = *h.app;
  register_settings_page(app);
  app.security_level = 1;
  app.overlay_start = false;
  app.overlay_settings = true;
  for (int i = 0; i < 3; ++i) h.frame();
  const char* label = "Offer \xE2\x80\x9CSend with Nilvo\xE2\x80\x9D for files and folders";
  EXPECT_EQ(app.settings_page.shell_menu_state, EntryState::On);
  ASSERT_TRUE(testing::click_traced(h, "checkbox", label));
  EXPECT_EQ(app.settings_page.shell_menu_state, EntryState::On) << "the entry for every user stays";
  ASSERT_FALSE(app.notice_list.empty());
  EXPECT_EQ(app.notice_list.back(), tr("settings.shell_menu_machine"));

  // The installer's entry gone: unticking goes off, without the notice.
  fs::remove(system / "applications" / "nilvo-send.desktop");
  const auto notices = app.notice_list.size();
  ASSERT_TRUE(testing::click_traced(h, "checkbox", label));
  EXPECT_EQ(app.settings_page.shell_menu_state, EntryState::Off);
  EXPECT_EQ(app.notice_list.size(), notices);
  ASSERT_TRUE(testing::click_traced(h, "checkbox", label));  // on: the user's own entry
  EXPECT_EQ(app.settings_page.shell_menu_state, EntryState::On);
  EXPECT_TRUE(fs::exists(home.path() / "data" / "applications" / "nilvo-send.desktop"));
}

// The registry's form of the two switches, where reg.exe is among the system tools: a Windows
// folder of the test's own whose reg.exe keeps each key (and value) as a file, logs its
// arguments, and refuses writes while `refuse` is there.
class RegistryEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path exe = root.path() / "System32" / "reg.exe";
    fs::create_directories(exe.parent_path());
    const std::string r = root.path().string();
    std::ofstream(exe) << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << r << "/log'; echo >> '" << r << "/log'\n"
                          "op=$1; key=$(printf '%s' \"$2\" | tr '\\\\*' '__'); shift 2\n"
                          "[ \"$1\" = /v ] && key=\"$key.$2\"\nf='" << r << "/reg/'$key\n"
                          "case $op in\n"
                          "  query) [ -e \"$f\" ] ;;\n"
                          "  add) if [ -e '" << r << "/refuse' ]; then echo '  ERROR: Access is denied.  ' >&2; exit 1; fi\n"
                          "       mkdir -p '" << r << "/reg'; touch \"$f\" ;;\n"
                          "  delete) rm -f \"$f\" \"$f\".* \"$f\"_* ;;\n"
                          "esac\n";
    fs::permissions(exe, fs::perms::owner_all);
    ::setenv("SystemRoot", r.c_str(), 1);
    set_ui_language("en");
    register_settings_page(app);
    app.security_level = 1;
    app.overlay_start = false;
    app.overlay_settings = true;
    for (int i = 0; i < 3; ++i) h.frame();
  }
  void TearDown() override { ::unsetenv("SystemRoot"); }
  void key(std::string_view name) const {
    fs::create_directories(root.path() / "reg");
    std::string file(name);
    std::replace(file.begin(), file.end(), '\\', '_');
    std::replace(file.begin(), file.end(), '*', '_');
    std::ofstream(root.path() / "reg" / file);
  }
  std::string log() const {
    std::ifstream in(root.path() / "log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  testkit::ScratchDir root{"gui-registry"};
  HeadlessApp h;
  GuiApp& app = *h.app;
  static constexpr const char* kAutostart = "Automatically start Nilvo on login";
  static constexpr const char* kSendWith = "Offer \xE2\x80\x9CSend with Nilvo\xE2\x80\x9D for files and folders";
};

TEST_F(RegistryEntries, AutostartIsTheRunValueAndAWriteRefusedKeepsTheState) {
  EXPECT_EQ(app.settings_page.autostart_state, EntryState::Off);
  EXPECT_NE(log().find("query|HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run|/v|Nilvo|"), std::string::npos)
      << log();
  ASSERT_TRUE(testing::click_traced(h, "checkbox", kAutostart));
  EXPECT_EQ(app.settings_page.autostart_state, EntryState::On);
  EXPECT_NE(log().find("add|HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run|/v|Nilvo|/t|REG_SZ|/d|"
                       "\"/opt/nilvo/nilvo_gui\"|/f|"),
            std::string::npos)
      << log();
  EXPECT_EQ(read_autostart_state(), EntryState::On);
  ASSERT_TRUE(testing::click_traced(h, "checkbox", kAutostart));
  EXPECT_EQ(app.settings_page.autostart_state, EntryState::Off);
  ASSERT_TRUE(testing::click_traced(h, "checkbox", kAutostart));  // already gone: still off, silently
  ASSERT_TRUE(testing::click_traced(h, "checkbox", kAutostart));
  EXPECT_EQ(app.settings_page.autostart_state, EntryState::Off);

  std::ofstream(root.path() / "refuse");
  const auto notices = app.notice_list.size();
  ASSERT_TRUE(testing::click_traced(h, "checkbox", kAutostart));
  EXPECT_EQ(app.settings_page.autostart_state, EntryState::Off);
  ASSERT_EQ(app.notice_list.size(), notices + 1);
  EXPECT_EQ(app.notice_list.back(), "ERROR: Access is denied.");
  // The verb's first refused write stops the change: nothing for the folders key.
  ASSERT_TRUE(testing::click_traced(h, "checkbox", kSendWith));
  EXPECT_EQ(app.settings_page.shell_menu_state, EntryState::Off);
  EXPECT_EQ(log().find("Directory"), std::string::npos) << log();
}

TEST_F(RegistryEntries, TheVerbForFilesAndFoldersAndTheMachinesOwnThatStays) {
  EXPECT_EQ(app.settings_page.shell_menu_state, EntryState::Off);
  ASSERT_TRUE(testing::click_traced(h, "checkbox", kSendWith));
  EXPECT_EQ(app.settings_page.shell_menu_state, EntryState::On);
  for (const std::string_view key : {kUserFilesVerbKey, kUserFoldersVerbKey}) {
    const std::string k(key);
    for (const std::string& line :
         {"add|" + k + "|/ve|/t|REG_SZ|/d|Send with Nilvo|/f|\nadd|" + k + "|/v|Icon|/t|REG_SZ|/d|/opt/nilvo/nilvo_gui,0|/f|\n"
          "add|" + k + "|/v|MultiSelectModel|/t|REG_SZ|/d|Player|/f|\nadd|" + k + "\\command|/ve|/t|REG_SZ|/d|"
          "\"/opt/nilvo/nilvo_gui\" \"%1\"|/f|\n"}) {
      EXPECT_NE(log().find(line), std::string::npos) << line << "\n" << log();
    }
  }
  // Only the files key is read: the folders key alone reads off.
  ASSERT_TRUE(testing::click_traced(h, "checkbox", kSendWith));
  EXPECT_EQ(app.settings_page.shell_menu_state, EntryState::Off);
  key("HKCU\\Software\\Classes\\Directory\\shell\\NilvoSend");
  EXPECT_FALSE(shell_menu_installed());

  // An installer's verb for every user: unticking removes the user's keys, stays on and says why.
  key("HKLM\\Software\\Classes\\*\\shell\\NilvoSend");
  EXPECT_TRUE(shell_menu_installed());
  ASSERT_TRUE(testing::click_traced(h, "checkbox", kSendWith));
  ASSERT_TRUE(testing::click_traced(h, "checkbox", kSendWith));
  EXPECT_EQ(app.settings_page.shell_menu_state, EntryState::On);
  ASSERT_FALSE(app.notice_list.empty());
  EXPECT_EQ(app.notice_list.back(), tr("settings.shell_menu_machine"));
  EXPECT_FALSE(fs::exists(root.path() / "reg" / "HKCU_Software_Classes___shell_NilvoSend"));
}

// --- the page in the headless context -----------------------------------------------------------

class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ui_language("en");
    register_settings_page(app);
    app.overlay_start = false;
    app.overlay_settings = true;
    app.security_level = 1;  // no security-level dialog in front
    mark_settings_saved(app);
    settle();
  }
  void TearDown() override {
    agent::reset_sas_gate_for_tests();
    agent::set_usage_sharing(true);
    agent::set_diagnostics_sharing(true);
    agent::set_diagnostics_enabled(true);
    speed_units_cell().store(0);
    storage_units_cell().store(0);
    set_ui_language("en");
  }
  void settle() {
    for (int i = 0; i < 3; ++i) h.frame();
  }
  const toolkit::TraceItem* traced(std::string_view kind, std::string_view text) {
    return testing::traced(app, kind, text);
  }
  bool click(std::string_view kind, std::string_view text) { return testing::click_traced(h, kind, text); }
  void section(std::string_view name) { ASSERT_TRUE(click("choice", name)) << name; }

  HeadlessApp h;
  GuiApp& app = *h.app;
};

TEST_F(SettingsPage, SectionsSwitchAndTheChoiceSurvivesLeaving) {
  EXPECT_EQ(app.settings_section, 0);
  EXPECT_NE(traced("label", "General"), nullptr);  // the General heading
  section("Security");
  EXPECT_EQ(app.settings_section, 3);
  EXPECT_NE(traced("label", "Security level"), nullptr);
  app.overlay_settings = false;
  settle();
  EXPECT_EQ(traced("label", "Security level"), nullptr);
  app.overlay_settings = true;
  settle();
  EXPECT_EQ(app.settings_section, 3);
  EXPECT_NE(traced("label", "Security level"), nullptr);
  const std::pair<const char*, const char*> sections[] = {
      {"Help", "About"}, {"Connection", "Connection policy"}, {"Profile", "nilvotag"}, {"General", "Theme"}};
  for (const auto& [name, shows] : sections) {
    section(name);
    EXPECT_NE(traced("label", shows), nullptr) << name;
  }
}

// A file with relay and no_fallback shows "Relay only"; once the section was drawn, no_fallback
// is false. While a session only waits for its peer the settings stay open for the next
// transfer (and say so); while a transfer runs the amber line shows and a click changes nothing.
TEST_F(SettingsPage, ConnectionNormalisesAndLocksDuringATransfer) {
  app.settings.relay = true;
  app.settings.no_fallback = true;
  section("Connection");
  EXPECT_NE(traced("combo", "Relay only"), nullptr);
  EXPECT_FALSE(app.settings.no_fallback);
  EXPECT_EQ(traced("label", "Connection settings are locked while a transfer is running."), nullptr);

  app.transfer_shared->value.phase = kPhaseConnecting;  // hosting: nobody joined yet
  settle();
  EXPECT_EQ(traced("label", "Connection settings are locked while a transfer is running."), nullptr);
  EXPECT_NE(traced("label", tr("settings.applies_from_next")), nullptr);
  ASSERT_TRUE(click("checkbox", "Allow 1-to-many (one code)"));
  EXPECT_TRUE(app.settings.allow_fanout);
  app.transfer_shared->value.phase = kPhaseRunning;
  app.transfer_shared->value.sas_code = "1234-5678";  // a peer is linked
  settle();
  EXPECT_NE(traced("label", "Connection settings are locked while a transfer is running."), nullptr);
  EXPECT_EQ(traced("label", tr("settings.applies_from_next")), nullptr);
  ASSERT_TRUE(click("checkbox", "Allow 1-to-many (one code)"));
  EXPECT_TRUE(app.settings.allow_fanout);  // disabled: the click did nothing
  section("General");                      // the other sections stay usable
  ASSERT_TRUE(click("checkbox", "Automatically resume transfers when the app starts"));
  EXPECT_TRUE(app.settings.resume_on_start);
  app.transfer_shared->value.phase = kPhaseIdle;
}

// The Connection section's typed fields are saved once the user is done with one (Enter): the
// speed limit takes a whole number from 0 to 100000 and says why it keeps anything else out (the
// setting unchanged, the text left in the field); the hub address is not saved while it is typed,
// and a text that names no hub is refused with its reason.
TEST_F(SettingsPage, TypedFieldsAreSavedWhenTheUserIsDone) {
  using toolkit::Key;
  // The text field's keys, as the window maps them.
  ImGui::GetIO().KeyMap[ImGuiKey_End] = static_cast<int>(Key::End);
  ImGui::GetIO().KeyMap[ImGuiKey_Backspace] = static_cast<int>(Key::Backspace);
  ImGui::GetIO().KeyMap[ImGuiKey_Enter] = static_cast<int>(Key::Enter);
  section("Connection");
  const auto key = [&](Key k) {
    h.frame([&](FrameInput& in) {
      in.keys.push_back({k, toolkit::KeyAction::Press, 0});
      in.keys.push_back({k, toolkit::KeyAction::Release, 0});
    });
    h.frame();
  };
  // Into the field (empty: its text deleted), then `text`, then Enter.
  const auto enter_text = [&](std::string_view field, std::size_t shown, const std::string& text) {
    ASSERT_TRUE(click("field", field)) << field;
    key(Key::End);
    for (std::size_t i = 0; i < shown; ++i) key(Key::Backspace);
    h.frame([&](FrameInput& in) { in.text = text; });
    h.frame();
  };
  const std::string refused = "is not saved: the speed limit is a whole number from 0 (no limit) to 100000 Mbit/s.";
  app.settings.bandwidth_mbps = 50;
  settle();
  struct Case {
    const char* typed;
    double saved;
    bool refused;
  } cases[] = {{"-5", 50, true}, {"99999999", 50, true}, {"2.5", 50, true}, {"fast", 50, true},
               {"250", 250, false}, {"0", 0, false}, {"100000", 100000, false}};
  std::size_t shown = 2;
  for (const auto& c : cases) {
    const double was = app.settings.bandwidth_mbps;
    enter_text("speed_limit", shown, c.typed);
    EXPECT_TRUE(toolkit::page_field_typing()) << c.typed;
    EXPECT_EQ(app.settings.bandwidth_mbps, was) << "saved while typed: " << c.typed;
    key(Key::Enter);
    EXPECT_EQ(app.settings.bandwidth_mbps, c.saved) << c.typed;
    const auto* error = traced("error", std::string("\u201c") + c.typed + "\u201d " + refused);
    EXPECT_EQ(error != nullptr, c.refused) << c.typed;
    // A refused text stays in the field for the user to mend, a saved one is shown as saved: the
    // next case starts from it.
    shown = std::string_view(c.typed).size();
  }

  // The hub: nothing saved while it is typed; Enter saves it; a text that names no hub stays.
  const std::string before = app.settings.signal;
  enter_text("signal_url", before.size(), "ws://127.0.0.1:8080/w");
  EXPECT_EQ(app.settings.signal, before) << "saved while typed";
  EXPECT_TRUE(toolkit::page_field_typing());
  h.frame([&](FrameInput& in) { in.text = "s"; });
  key(Key::Enter);
  EXPECT_EQ(app.settings.signal, "ws://127.0.0.1:8080/ws");
  EXPECT_FALSE(toolkit::page_field_typing());
  enter_text("signal_url", app.settings.signal.size(), "http//hub");
  key(Key::Enter);
  EXPECT_EQ(app.settings.signal, "ws://127.0.0.1:8080/ws");
  EXPECT_NE(traced("error", tr("settings.hub_bad_address")), nullptr);
  EXPECT_EQ(app.settings_page.hub_draft, "http//hub");
}

// A signed-in user without a tag types a hub address: the "Choose your nilvotag" window waits
// while the field has the keyboard (it would take the rest of the keys) and shows once the
// address is entered.
TEST(SettingsTyping, TheTagWindowNeverOpensOverAFieldBeingTypedIn) {
  testing::TagHarness t;
  GuiApp& app = t.app();
  register_settings_page(app);
  app.overlay_start = false;
  app.overlay_settings = true;
  app.security_level = 1;
  // The text field's keys, as the window maps them.
  ImGui::GetIO().KeyMap[ImGuiKey_End] = static_cast<int>(toolkit::Key::End);
  ImGui::GetIO().KeyMap[ImGuiKey_Backspace] = static_cast<int>(toolkit::Key::Backspace);
  ImGui::GetIO().KeyMap[ImGuiKey_Enter] = static_cast<int>(toolkit::Key::Enter);
  app.settings.tag_enabled = true;
  t.sign_in("acct-1");
  for (int i = 0; i < 3; ++i) t.frame();
  ASSERT_EQ(t.tasks->count("profile"), 1);
  ASSERT_TRUE(testing::click_traced(t.h, "choice", "Connection"));
  // The field emptied, then the same hub typed again (its address unchanged once entered).
  ASSERT_TRUE(testing::click_traced(t.h, "field", "signal_url"));
  const auto key = [&](toolkit::Key k) {
    t.frame([&](FrameInput& in) {
      in.keys.push_back({k, toolkit::KeyAction::Press, 0});
      in.keys.push_back({k, toolkit::KeyAction::Release, 0});
    });
    t.frame();
  };
  key(toolkit::Key::End);
  for (std::size_t i = 0; i < app.settings.signal.size(); ++i) key(toolkit::Key::Backspace);
  t.frame([](FrameInput& in) { in.text = "wss://hub.te"; });
  ASSERT_TRUE(toolkit::page_field_typing());
  // The profile answers meanwhile: signed in, no tag, the window is due.
  tag::TagProfile untagged;
  untagged.enabled = true;
  t.send(ProfileFetched{untagged});
  t.frame();
  app.settings.tag_enabled = true;  // the service's switch was written over it
  for (const char* more : {"st", "/w", "s"}) t.frame([&](FrameInput& in) { in.text = more; });
  EXPECT_EQ(testing::traced(app, "dialog", "Choose your nilvotag"), nullptr) << "opened over the field";
  EXPECT_TRUE(app.tag_state.setting_enabled && !app.tag_state.dialog_dismissed && !app.tag_state.my_tag);
  EXPECT_EQ(app.settings_page.hub_draft, "wss://hub.test/ws") << "the keys went elsewhere";
  key(toolkit::Key::Enter);
  for (int i = 0; i < 3; ++i) t.frame();
  EXPECT_FALSE(toolkit::page_field_typing());
  EXPECT_NE(testing::traced(app, "dialog", "Choose your nilvotag"), nullptr);
}

// Turning multiconnect on with transport auto shows QUIC in the same frame and lists the
// interfaces; without a bondable one it says so.
TEST_F(SettingsPage, MulticonnectAndTheInterfaceList) {
  app.interfaces = {iface("eth1", "10.0.0.7")};
  section("Connection");
  ASSERT_TRUE(click("checkbox", "Multiconnect — bond multiple links"));
  EXPECT_TRUE(app.settings.multiconnect);
  EXPECT_EQ(app.settings.transport, 1);
  EXPECT_NE(traced("combo", "QUIC (UDP) — fastest"), nullptr);
  ASSERT_TRUE(click("checkbox", "eth1  10.0.0.7"));
  EXPECT_EQ(app.settings.selected_ifaces, std::vector<std::string>{"10.0.0.7"});
  app.interfaces.clear();
  settle();
  EXPECT_NE(traced("label", "No bondable IPv4 interfaces found."), nullptr);
  EXPECT_NE(traced("label", "(unlimited)"), nullptr);
}

TEST_F(SettingsPage, GeneralThemeLanguageAndUnitsActAtOnce) {
  ASSERT_TRUE(click("choice", "Light"));
  EXPECT_EQ(app.settings.theme, "light");
  EXPECT_FALSE(app.applied_dark);  // the next frame's theme step
  ASSERT_TRUE(click("choice", "Megabytes per second (MB/s)"));
  EXPECT_EQ(speed_units_cell().load(), 1);
  ASSERT_TRUE(click("choice", "Mebibytes (MiB)"));
  EXPECT_EQ(storage_units_cell().load(), 2);
  ASSERT_TRUE(click("combo", "Auto (System)"));
  ASSERT_TRUE(click("choice", "Deutsch"));
  EXPECT_EQ(app.settings.language, "de");
  EXPECT_EQ(current_ui_language(), "de");
  EXPECT_NE(traced("label", tr("settings.sec_general")), nullptr);
  EXPECT_NE(tr("settings.sec_general"), "General");
}

TEST_F(SettingsPage, SecurityAndPrivacySwitchTheEngine) {
  section("Security");
  ASSERT_TRUE(click("radio", "Paranoid"));
  EXPECT_EQ(app.security_level, 2);
  EXPECT_EQ(agent::sas_confirm_mode(), agent::SecurityProfile::Paranoid);
  EXPECT_NE(traced("label", tr("settings.enforce_verification_locked")), nullptr);
  ASSERT_TRUE(click("radio", "Simple"));
  ASSERT_TRUE(click("checkbox", "Enforce verification code check"));
  EXPECT_TRUE(agent::enforce_verification());
  ASSERT_TRUE(click("checkbox", "Share usage data"));
  EXPECT_FALSE(agent::usage_sharing());
  ASSERT_TRUE(click("checkbox", "Share connection diagnostics"));  // disabled while usage is off
  EXPECT_TRUE(app.settings.share_diagnostics);
  ASSERT_TRUE(click("checkbox", "Keep local transfer diagnostics (encrypted, on this device)"));
  EXPECT_FALSE(agent::diagnostics_enabled());
  EXPECT_NE(traced("label", "Nothing recorded yet."), nullptr);
}

// The clear dialog counts what the page counted (a ledger file and rows held in memory) and is
// opened by the page's own button. Escape keeps everything; a failed clear says why, a clear
// that worked says so, and either way the page counts again.
TEST_F(SettingsPage, DiagnosticsClearCountsWhatThePageShowsAndSaysHowItEnded) {
  // The ledger lives in a signed-in account's profile (the record's profile is that one).
  core::set_active_account("acct-diag");
  app.settings_account = "acct-diag";
  {
    std::lock_guard lock(app.account_state->mutex);
    app.account_state->value.account_id = "acct-diag";
  }
  struct SignOut {
    ~SignOut() { core::set_active_account(std::nullopt); }
  } sign_out;
  agent::set_diagnostics_enabled(true);
  agent::ledger_clear_buffer();
  const auto profile = core::profile_dir();
  ASSERT_TRUE(profile.has_value());
  const fs::path dir = *profile / "diagnostics";
  fs::create_directories(dir);
  const fs::path file = dir / "ledger-1736380800.nvp";
  std::ofstream(file) << agent::ledger_file_body(std::vector<agent::LedgerRow>(10, agent::ConnectRow{}));
  for (int i = 0; i < 2; ++i) agent::ledger_buffer_row(agent::ConnectRow{});
  const auto bytes = fs::file_size(file);
  section("Security");
  // The ten stored records, and apart from them the two of this run held in memory only.
  EXPECT_NE(traced("label", diagnostics_summary_text(LedgerCounts{10, bytes, 1736380800u, {}, 2}, 0)), nullptr);
  const std::string clear = tr("settings.diagnostics_clear");
  ASSERT_TRUE(click("button", clear));
  settle();
  ASSERT_TRUE(app.diagnostics_clear_open);
  std::string body = fill_placeholder(tr("settings.diagnostics_clear_body"), "{n}", "12");
  body = fill_placeholder(std::move(body), "{size}", format_size(static_cast<std::int64_t>(bytes)));
  EXPECT_NE(traced("label", body), nullptr);
  h.frame([](FrameInput& in) {
    in.keys.push_back({toolkit::Key::Escape, toolkit::KeyAction::Press});
    in.keys.push_back({toolkit::Key::Escape, toolkit::KeyAction::Release});
  });
  EXPECT_FALSE(app.diagnostics_clear_open);
  EXPECT_TRUE(app.notice_list.empty());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(app.settings_page.ledger_status.has_value());

  clear_diagnostics_now(app, []() -> std::expected<std::uint64_t, std::string> {
    return std::unexpected(std::string("/d/ledger-1.nvp: Permission denied"));
  });
  ASSERT_FALSE(app.notice_list.empty());
  EXPECT_EQ(app.notice_list.back(), "/d/ledger-1.nvp: Permission denied");
  EXPECT_FALSE(app.settings_page.ledger_status.has_value());

  // The page counts again; its button, then the dialog's (the one inside the window): all of it goes.
  settle();
  ASSERT_TRUE(click("button", clear));
  settle();
  const auto* window = traced("dialog", tr("settings.diagnostics_clear_title"));
  ASSERT_NE(window, nullptr);
  const toolkit::TraceItem* in_dialog = nullptr;
  for (const auto& item : app.toolkit.trace) {
    const bool inside = item.min.x >= window->min.x && item.max.x <= window->max.x && item.min.y >= window->min.y &&
                        item.max.y <= window->max.y;
    if (item.kind == "button" && item.text == clear && inside) in_dialog = &item;
  }
  ASSERT_NE(in_dialog, nullptr);
  const ImVec2 at = testing::centre(*in_dialog);
  h.frame([&](FrameInput& in) { in.pointer.pos = at; });
  testing::click(h, at);
  EXPECT_FALSE(app.diagnostics_clear_open);
  EXPECT_EQ(app.notice_list.back(), tr("settings.diagnostics_cleared"));
  EXPECT_FALSE(fs::exists(file));
  settle();
  EXPECT_NE(traced("label", tr("settings.diagnostics_empty")), nullptr);
}

// Each change is written in the next frame, as only the keys the page changed over the file as
// it is now: a key `nilvo config set` wrote meanwhile survives. While the profile is not the
// one loaded, nothing is written; the change goes out once it is again.
TEST_F(SettingsPage, SavesLayOnlyChangedKeysOverTheFile) {
  const fs::path file = h.config_root.path() / "gui_settings.json";
  section("Connection");
  ASSERT_TRUE(click("checkbox", "Allow 1-to-many (one code)"));
  auto read = [&] {
    auto text = core::read_file_text(file);
    if (!text) return settings::AppSettings{};
    auto record = settings::read_settings_file(*text);
    return record ? *record : settings::AppSettings{};
  };
  EXPECT_EQ(read().allow_fanout, true);
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& s) -> std::expected<void, std::string> {
    s.bandwidth_mbps = 77;
    s.theme = "light";
    return {};
  }));
  section("General");
  ASSERT_TRUE(click("checkbox", "Automatically resume transfers when the app starts"));
  auto now = read();
  EXPECT_EQ(now.resume_on_start, true);
  EXPECT_EQ(now.bandwidth_mbps, 77.0);  // the other program's keys stay
  EXPECT_EQ(now.theme, "light");
  EXPECT_EQ(now.allow_fanout, true);

  // The profile changed under the page (the record and the account cell agree, the process does
  // not): nothing is written.
  app.settings_account = "someone-else";
  app.account_state->value.account_id = "someone-else";
  ASSERT_TRUE(click("checkbox", "Automatically resume transfers when the app starts"));
  EXPECT_EQ(read().resume_on_start, true);
  app.settings_account.reset();
  app.account_state->value.account_id.reset();
  h.frame();
  EXPECT_EQ(read().resume_on_start, false);
}

}  // namespace
}  // namespace nilvo::gui::views
