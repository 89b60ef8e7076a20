// GET and POST /api/settings over the shared settings file: the patch rules, the order of the
// refusals, save first and switches after, an unreadable file left alone, a locked profile, the
// settings lock shared with the other programs.
#include "webd/shell/settings_routes.hpp"

#include "agent/base/sas_gate.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/session/diagnostics_log.hpp"
#include "agent/usage/usage_report.hpp"
#include "core/atomic_file.hpp"
#include "core/userdirs.hpp"
#include "settings/app_settings.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "tests/testkit/lock_wait.hpp"
#include "webd/shell/json_body.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

#include <sys/resource.h>
#include <unistd.h>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using testing::LiveDaemon;

// Gives each test its own settings root through the environment. The account, the SAS gate, usage
// sharing and diagnostics are state of the whole process, so they are put back around each test;
// otherwise one test's switches would still be in force in the next.
class SettingsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::make_private_temp_dir(fs::temp_directory_path(), "webd-settings-");
    ASSERT_TRUE(made);
    tmp_ = *made;
    ::setenv("NILVO_CONFIG_ROOT", (tmp_ / "root").c_str(), 1);
    ::setenv("NILVO_MACHINE_DEFAULTS_DIR", (tmp_ / "machine").c_str(), 1);
    ::unsetenv("ProgramData");
    core::set_active_account(std::nullopt);
    agent::reset_sas_gate_for_tests();
  }
  // Usage sharing goes back to on and diagnostics to off, since a saved patch may have flipped
  // either one.
  void TearDown() override {
    core::set_active_account(std::nullopt);
    agent::reset_sas_gate_for_tests();
    agent::set_usage_sharing(true);
    agent::set_diagnostics_enabled(false);
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("NILVO_MACHINE_DEFAULTS_DIR");
    fs::remove_all(tmp_);
  }
  // Worked out anew at each call, so it follows the active account: after a switch to another
  // account it names that account's file.
  fs::path settings_file() const { return *core::profile_dir() / "gui_settings.json"; }
  // A file that cannot be read gives "(missing)", so one comparison can also prove that nothing
  // was written.
  std::string file_text() const {
    auto t = core::read_file_text(settings_file());
    return t ? *t : "(missing)";
  }
  fs::path tmp_;
};

TEST_F(SettingsRoutes, ReadPatchAndRefusalOrder) {
  LiveDaemon d;
  auto first = d.get("/api/settings");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"settings_rev":1})");  // absent fields are left out
  EXPECT_EQ(first.header("cache-control"), "no-store");

  // The last argument leaves the CSRF token out. The refusal must come before the save, hence the
  // look at the file.
  auto no_csrf = d.post("/api/settings", R"({"theme":"dark"})", false);
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(no_csrf.body, "missing or invalid CSRF token");
  EXPECT_EQ(file_text(), "(missing)");
  // The body's refusal comes before the CSRF check.
  EXPECT_EQ(d.post("/api/settings", R"({"theme":)", false).status, 400);
  // The token is right and the body is valid JSON, so only the content type can cause this
  // refusal.
  auto wrong_type = d.request(net::http::verb::post, "/api/settings",
                              {{"x-nilvo-token", d.token()}, {"content-type", "text/plain"}}, "{}");
  EXPECT_EQ(wrong_type.status, 415);

  auto saved = d.post("/api/settings", R"({"theme":"dark"})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"settings_rev":1,"theme":"dark"})");
  EXPECT_EQ(saved.header("cache-control"), "");
  // The file is compared byte for byte: indented by two spaces, with no line end after the last
  // brace.
  EXPECT_EQ(file_text(), "{\n  \"settings_rev\": 1,\n  \"theme\": \"dark\"\n}");

  // The rows run in order against one daemon and one file, so their order matters: the first two
  // still see the dark theme saved above, and the third adds relay and bandwidth_mbps. A null
  // leaves the stored value as it is, an unknown key is dropped, and of a repeated key the last
  // one counts, so relay ends as false.
  struct Case {
    std::string patch;
    int status;
    std::string body;
  } cases[] = {
      {R"({})", 200, R"({"settings_rev":1,"theme":"dark"})"},
      {R"({"theme":null,"no_such":1})", 200, R"({"settings_rev":1,"theme":"dark"})"},
      {R"({"relay":true,"relay":false,"bandwidth_mbps":50})", 200,
       R"({"settings_rev":1,"relay":false,"bandwidth_mbps":50.0,"theme":"dark"})"},
      {R"([1])", 400, "the settings patch must be a JSON object"},
      {R"("x")", 400, "the settings patch must be a JSON object"},
      {R"({"relay":"yes"})", 400, R"(settings: invalid type: string "yes", expected a boolean)"},
      {R"({"speedtest_secs":1.5})", 400, "settings: invalid type: floating point `1.5`, expected u64"},
      {R"({"settings_rev":-1})", 400, "settings: invalid value: integer `-1`, expected u32"},
      // A hub address no transfer could dial is refused, not saved to be retried for good.
      {R"x({"signal":"javascript:alert(1)"})x", 400,
       "settings: signal: a hub address is a ws:// or wss:// URL with a host, like wss://hub.example/ws"},
      {R"({"signal":"ftp://hub.example/ws","theme":"light"})", 400,
       "settings: signal: a hub address is a ws:// or wss:// URL with a host, like wss://hub.example/ws"},
      {R"({"signal":"ws:///ws"})", 400,
       "settings: signal: a hub address is a ws:// or wss:// URL with a host, like wss://hub.example/ws"},
  };
  for (const auto& c : cases) {
    auto r = d.post("/api/settings", c.patch);
    EXPECT_EQ(r.status, c.status) << c.patch;
    EXPECT_EQ(r.body, c.body) << c.patch;
  }
  // Still the record of the third row: a refused patch is refused whole, so the "light" sent along
  // with the ftp address was not saved.
  EXPECT_EQ(d.get("/api/settings").body, R"({"settings_rev":1,"relay":false,"bandwidth_mbps":50.0,"theme":"dark"})");
  auto hub = d.post("/api/settings", R"({"signal":" wss://hub.example:8443/ws "})");
  EXPECT_EQ(hub.status, 200) << hub.body;
  EXPECT_EQ(d.post("/api/settings", R"({"signal":""})").status, 200) << "no hub: the daemon's own";

  // The value alone is as long as the limit, so the JSON around it takes the body over.
  std::string big = R"({"language":")" + std::string(kJsonBodyLimit, 'x') + R"("})";
  auto too_big = d.post("/api/settings", big);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(SettingsRoutes, SavedRecordPutsTheSwitchesIntoForce) {
  LiveDaemon d;
  // Switched on by hand first, so that the false in the patch has something to change.
  agent::set_diagnostics_enabled(true);
  EXPECT_EQ(d.post("/api/settings", R"({"security_profile":"paranoid","share_usage":false,"diagnostics_enabled":false})")
                .status,
            200);
  EXPECT_EQ(agent::sas_confirm_mode(), agent::SecurityProfile::Paranoid);
  EXPECT_FALSE(agent::usage_sharing());
  EXPECT_FALSE(agent::diagnostics_enabled());
  // An unknown level is stored as written and changes nothing in force.
  auto odd = d.post("/api/settings", R"({"security_profile":"Paranoid","enforce_verification":true})");
  EXPECT_NE(odd.body.find(R"("security_profile":"Paranoid")"), std::string::npos);
  EXPECT_EQ(agent::sas_confirm_mode(), agent::SecurityProfile::Paranoid);
  // The unknown level does not hold back the rest of its patch: enforce_verification is in force
  // at once.
  EXPECT_TRUE(agent::enforce_verification());
  // The stored false stays in force when a later patch leaves it out.
  d.post("/api/settings", R"({"theme":"light"})");
  EXPECT_FALSE(agent::diagnostics_enabled());
}

TEST_F(SettingsRoutes, TagEnabledWakesTheProfileKeyLoader) {
  LiveDaemon d;
  // A null counts as a field left out and must not raise the signal; a real value must. The order
  // matters, because the first check also shows that nothing was pending before the second patch.
  auto& changed = d.state().account->account_changed;
  d.post("/api/settings", R"({"tag_enabled":null})");
  EXPECT_FALSE(changed.try_take());
  d.post("/api/settings", R"({"tag_enabled":false})");
  EXPECT_TRUE(changed.try_take());
}

TEST_F(SettingsRoutes, FailedSaveIsReportedAndChangesNothing) {
  LiveDaemon d;
  // Starts from a level other than the one in the patch, so a switch made in spite of the failed
  // save would show.
  agent::set_sas_confirm_mode(agent::SecurityProfile::Simple);
  // With the folder already there, the failure falls on writing the file, as the error text
  // checked below says.
  fs::create_directories(settings_file().parent_path());
  // Writes of regular files fail from here (reads do not): the save cannot happen.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // Eight bytes is less than the record needs. Going past the limit raises SIGXFSZ, which would
  // end the process if it were not ignored; ignored, the write fails with an error instead. Only
  // the soft limit is lowered, so it can be raised again without privileges.
  tiny.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  // The limit holds for the whole process, test output to a file included, so it is lifted again
  // before any expectation can print.
  auto r = d.post("/api/settings", R"({"security_profile":"paranoid","theme":"dark"})");
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("settings: could not save: write ")) << r.body;
  EXPECT_EQ(agent::sas_confirm_mode(), agent::SecurityProfile::Simple);
  EXPECT_EQ(file_text(), "(missing)");
}

TEST_F(SettingsRoutes, UnreadableFileIsNeverOverwritten) {
  LiveDaemon d;
  fs::create_directories(settings_file());  // a folder where the file should be: unreadable
  auto get = d.get("/api/settings");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{}");
  auto post = d.post("/api/settings", R"({"theme":"dark"})");
  // Reading answers with an empty record, but saving is refused: a patch merged into settings that
  // could not be read would replace whatever is stored there.
  EXPECT_EQ(post.status, 409);
  EXPECT_TRUE(post.body.starts_with("settings: could not read the stored settings: ")) << post.body;
  EXPECT_TRUE(fs::is_directory(settings_file()));
}

TEST_F(SettingsRoutes, LockedProfile) {
  LiveDaemon d;
  // The account changes after the daemon has started, so the daemon must look up the profile at
  // each request. The folder is asked for only afterwards, to get the one of this account.
  core::set_active_account("bob");
  const fs::path dir = *core::profile_dir();
  fs::create_directories(dir);
  std::ofstream(dir / ".sealed") << "{}";
  std::ofstream(settings_file()) << R"({"theme":"dark"})";
  auto get = d.get("/api/settings");
  EXPECT_EQ(get.status, 423);
  EXPECT_EQ(get.body, R"({"locked":true})");
  EXPECT_EQ(get.header("cache-control"), "no-store");
  auto post = d.post("/api/settings", R"({"theme":"light"})");
  EXPECT_EQ(post.status, 423);
  EXPECT_EQ(post.body, "profile is locked \xE2\x80\x94 reconnect to unlock");
  // The stored theme is unchanged, and the answer to the read above did not give it away.
  EXPECT_EQ(file_text(), R"({"theme":"dark"})");
}

// A save while another program changes the file (here the store's own change, the one `nilvo
// config set` makes): the save waits for the settings lock, and both keys are kept.
TEST_F(SettingsRoutes, SaveWaitsForAnotherWritersChange) {
  LiveDaemon d;
  // Declared outside the callback on purpose: the destructor of a future from std::async waits for
  // its task. Inside, it would wait for a save that is itself waiting for the lock held here.
  std::future<testing::Reply> post;
  auto changed = settings::update_settings([&](settings::AppSettings& s) -> std::expected<void, std::string> {
    post = std::async(std::launch::async, [&d] { return d.post("/api/settings", R"({"theme":"dark"})"); });
    // Goes on only once a thread of this process is waiting for a lock, for ten seconds at most.
    // Without this the save might start after the change was done, and the test would pass with no
    // contest at all.
    EXPECT_TRUE(testkit::comes_to_wait_for_a_lock(::getpid(), std::chrono::seconds(10)));
    s.language = "fr";
    return {};
  });
  ASSERT_TRUE(changed) << changed.error();
  // Collected only after update_settings has returned and the lock is free.
  const auto saved = post.get();
  EXPECT_EQ(saved.status, 200) << saved.body;
  // Both keys are there only if the save read the file after it got the lock; a copy read earlier
  // would have written the record back without the language.
  const auto record = settings::load_settings_with_defaults();
  EXPECT_EQ(record.language, "fr");
  EXPECT_EQ(record.theme, "dark");
}

}  // namespace
}  // namespace nilvo::webd
