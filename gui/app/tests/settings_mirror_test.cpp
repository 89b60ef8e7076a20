/*
 * Checks how a settings record is taken into the running window and given back. apply_settings
 * copies the record into the GuiApp fields and into switches that hold for the whole process,
 * settings_snapshot and settings_json read the state out again, and on_exit and save_settings
 * write it to the profile. Much of the checking is about values that are absent, unknown or out of
 * range, and whether the earlier value stays, a limit is used or a fallback is chosen. Tests apply
 * several records in a row to one app, so a later expectation often rests on what an earlier
 * record left behind.
 */
#include "gui/app/settings_mirror.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include "agent/base/sas_gate.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/session/diagnostics_log.hpp"
#include "agent/usage/usage_report.hpp"
#include "tests/testkit/scratch_dir.hpp"
#include "transport/tls_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace nilvo::gui {
namespace {

using testing::HeadlessApp;

class SettingsMirror : public ::testing::Test {
 protected:
  void TearDown() override {
    // These values outlive the app, so a new fixture would not bring them back, and a test run
    // later in the same process would start from what this one left.
    agent::reset_sas_gate_for_tests();
    agent::set_usage_sharing(true);
    agent::set_diagnostics_sharing(true);
    agent::set_diagnostics_enabled(true);
    transport::set_cipher_pref(transport::CipherPref::Auto);
    speed_units_cell().store(0);
    storage_units_cell().store(0);
    set_ui_language("en");
  }
  HeadlessApp h;
  // Refers into h, so it has to be declared after it.
  GuiApp& app = *h.app;
};

TEST_F(SettingsMirror, WordsAndTheirFallbacks) {
  settings::AppSettings s;
  s.cipher = "chacha20";
  apply_settings(app, s);
  EXPECT_EQ(app.settings.cipher, 3);
  EXPECT_EQ(transport::cipher_pref(), transport::CipherPref::ChaCha20);
  // The index stays at 3 from "chacha20" above, which shows that the word is ignored and not
  // mapped to some default.
  s.cipher = "des";
  apply_settings(app, s);
  EXPECT_EQ(app.settings.cipher, 3);  // an unknown word leaves the field
  s.transport = "https";
  s.compress_codec = "lz4";
  s.compress_level = "max";
  apply_settings(app, s);
  EXPECT_EQ(app.settings.transport, 2);
  EXPECT_EQ(app.settings.compress_codec, 2);
  EXPECT_EQ(app.settings.last_codec, 2);
  EXPECT_EQ(app.settings.compress_level, 2);
  // "lz4" set both compress_codec and last_codec to 2. Switching compression off clears only the
  // first, so the codec last in use is still known.
  s.compress_codec = "off";
  apply_settings(app, s);
  EXPECT_EQ(app.settings.compress_codec, 0);
  EXPECT_EQ(app.settings.last_codec, 2);
}

// A known theme word wins over dark_mode, as "dark" with false shows. Words match by exact case,
// so "Dark" is unknown and dark_mode decides: false gives "light". With neither given the result
// is "auto".
TEST_F(SettingsMirror, ThemeFromThemeOrDarkMode) {
  struct Case {
    std::optional<std::string> theme;
    std::optional<bool> dark;
    const char* out;
  } cases[] = {
      {"light", std::nullopt, "light"}, {"dark", false, "dark"},        {"Dark", false, "light"},
      {"purple", true, "dark"},         {std::nullopt, std::nullopt, "auto"}, {"auto", false, "auto"},
  };
  // All cases share one app, so their order matters: the case with neither value follows one that
  // ended as "dark", and its "auto" therefore comes from the record and is not left over.
  for (const auto& c : cases) {
    settings::AppSettings s;
    s.theme = c.theme;
    s.dark_mode = c.dark;
    apply_settings(app, s);
    EXPECT_EQ(app.settings.theme, c.out) << c.theme.value_or("-");
  }
}

// The ranges seen here are 1 to 16 streams, at most 20 seconds and 1 to 32 parallel parts: 0
// streams become 1 and 100 become 16, 21 seconds become 20, and a parallelism of 64 becomes 32.
TEST_F(SettingsMirror, CountsAreClampedTextsReplaceOnlyWhenGiven) {
  settings::AppSettings s;
  s.speedtest_streams = 0;
  s.speedtest_secs = 21;
  s.s3_parallelism = 64;
  s.signal = "";
  s.out_dir = "";
  // Copied before the apply, so that the comparison below is with the values from before the empty
  // texts arrived.
  const std::string signal = app.settings.signal, out = app.settings.out_dir;
  apply_settings(app, s);
  EXPECT_EQ(app.speedtest_page.streams, 1u);
  EXPECT_EQ(app.speedtest_page.secs, 20u);
  EXPECT_EQ(app.storage_tab.parallelism, 32u);
  EXPECT_EQ(app.settings.signal, signal);
  EXPECT_EQ(signal, "wss://hub.nilvo.app/ws");
  EXPECT_EQ(app.settings.out_dir, out);
  s.speedtest_streams = 100;
  s.s3_parallelism = 0;
  s.s3_ifaces = std::vector<std::string>{"10.0.0.2"};
  apply_settings(app, s);
  EXPECT_EQ(app.speedtest_page.streams, 16u);
  EXPECT_EQ(app.storage_tab.parallelism, 1u);
  EXPECT_FALSE(app.storage_tab.multipath);  // either key present sets both
  EXPECT_EQ(app.storage_tab.ifaces, std::vector<std::string>{"10.0.0.2"});
}

// The engine's process-wide switches follow the mirror at every apply: sharing, diagnostics and
// verification as the record gives them, and kept as mirrored when a later record lacks them.
TEST_F(SettingsMirror, EngineSwitchesFollowTheMirror) {
  settings::AppSettings off;
  off.share_usage = false;
  off.share_diagnostics = false;
  off.diagnostics_enabled = false;
  off.enforce_verification = true;
  apply_settings(app, off);
  EXPECT_FALSE(agent::usage_sharing());
  EXPECT_FALSE(agent::diagnostics_sharing());
  EXPECT_FALSE(agent::diagnostics_enabled());
  EXPECT_TRUE(agent::enforce_verification());

  apply_settings(app, settings::AppSettings{});  // nothing said: the mirror's values stay in force
  EXPECT_FALSE(agent::usage_sharing());
  EXPECT_FALSE(agent::diagnostics_enabled());
  EXPECT_TRUE(agent::enforce_verification());

  // The opposite of the first record, so that each switch is seen to move both ways and a starting
  // value cannot pass for an applied one.
  settings::AppSettings on;
  on.share_usage = true;
  on.share_diagnostics = true;
  on.diagnostics_enabled = true;
  on.enforce_verification = false;
  apply_settings(app, on);
  EXPECT_TRUE(agent::usage_sharing());
  EXPECT_TRUE(agent::diagnostics_sharing());
  EXPECT_TRUE(agent::diagnostics_enabled());
  EXPECT_FALSE(agent::enforce_verification());
}

// Unlike the cipher, an unknown word here does not leave the field alone: "paranoid" gives 2,
// while "Paranoid", differing only in case, gives 3.
TEST_F(SettingsMirror, SecurityLevelIsAlwaysApplied) {
  settings::AppSettings s;
  s.security_profile = "paranoid";
  apply_settings(app, s);
  EXPECT_EQ(app.security_level, 2);
  EXPECT_EQ(app.security_choice, 2);
  EXPECT_EQ(agent::sas_confirm_mode(), agent::SecurityProfile::Paranoid);
  s.security_profile = "Paranoid";
  apply_settings(app, s);
  EXPECT_EQ(app.security_level, 3);
  s.security_profile.reset();
  apply_settings(app, s);
  // A record without the word ends at 3 too, the level already in force from the apply before.
  EXPECT_EQ(app.security_level, 3);
}

TEST_F(SettingsMirror, UnitsLanguageAndJsonRoundTrip) {
  settings::AppSettings s;
  s.speed_units = "mbs";
  s.storage_units = "mib";
  s.language = "uk";
  // An empty object is still a value: the snapshot must carry it as present and not drop it for
  // having no content.
  s.hw_bench = nlohmann::json::object();
  apply_settings(app, s);
  EXPECT_EQ(speed_units_cell().load(), 1);
  EXPECT_EQ(storage_units_cell().load(), 2);
  EXPECT_EQ(current_ui_language(), "uk");
  const settings::AppSettings back = settings_snapshot(app);
  EXPECT_EQ(back.speed_units, "mbs");
  EXPECT_EQ(back.storage_units, "mib");
  EXPECT_EQ(back.language, "uk");
  EXPECT_EQ(back.settings_rev, 1u);  // absent or 0: 1
  EXPECT_FALSE(back.security_profile.has_value());  // not chosen: not written
  EXPECT_FALSE(back.cloud_http_mode.has_value());   // not set: not written
  EXPECT_TRUE(back.hw_bench.has_value());
  // Applying a record's own JSON reaches a fixed point at once (a written s3_multipath brings
  // its s3_ifaces along), so a file written at exit loads as what was written.
  auto reread = settings::read_settings_file(settings_json(app));
  ASSERT_TRUE(reread.has_value());
  apply_settings(app, *reread);
  // The text to compare with is taken after the first reread, because that pass may still add
  // s3_ifaces. From here on another read and apply must change nothing.
  const std::string json = settings_json(app);
  EXPECT_NE(json.find("\"s3_ifaces\":[]"), std::string::npos);
  reread = settings::read_settings_file(json);
  ASSERT_TRUE(reread.has_value());
  apply_settings(app, *reread);
  EXPECT_EQ(settings_json(app), json);
}

TEST_F(SettingsMirror, ExitWritesOnlyWhatChanged) {
  testkit::ScratchDir root("gui-settings");
  ::setenv("NILVO_CONFIG_ROOT", root.path().c_str(), 1);
  const auto file = root.path() / "gui_settings.json";
  // This text is what on_exit compares the current settings with; made equal by hand, it stands
  // for an app with nothing left to save.
  app.saved_settings_json = settings_json(app);
  on_exit(app);
  EXPECT_TRUE(app.speedtest_page.job->control.cancel->load());  // a running speed test stops
  EXPECT_TRUE(app.speedtest_page.bench_stop->load());
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing changed: nothing written
  app.settings.gen_words = true;
  on_exit(app);
  EXPECT_TRUE(std::filesystem::exists(file));
  // The write also moves the saved text forward, so a second exit without further changes would
  // find nothing to write.
  EXPECT_EQ(app.saved_settings_json, settings_json(app));
  // The profile changed since the load: nothing is written.
  std::filesystem::remove(file);
  // Changed back so that the settings differ from the saved text again. Otherwise the missing file
  // could be explained by there being no change, and not by the account.
  app.settings.gen_words = false;
  app.settings_account = "someone-else";
  // Skipping the write counts as success, not as an error: settings loaded for one account must
  // not land in the profile of another.
  ASSERT_TRUE(save_settings(app).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  ::unsetenv("NILVO_CONFIG_ROOT");
}

}  // namespace
}  // namespace nilvo::gui
