// Signing in from the command line against a real OpenID Connect provider (npm oidc-provider
// under node), approved by a real headless Chromium: the device flow and the browser flow with
// its loopback redirect, `whoami` refreshing the short-lived access token, a revoked refresh
// token and the recovery, `logout`; and transfers through `nilvod --embed-signal` with
// NILVO_REQUIRE_AUTH on, signed in and signed out.
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/netns.hpp"
#include "webd/tests/support/daemon_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Child;
using testkit::EnvList;

const std::string kTool = NILVO_OIDC_TOOL_DIR;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class CliAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTool + "/node_modules/oidc-provider") || !fs::exists(kTool + "/node_modules/playwright-core"))
      NILVO_SKIP_UNLESS_CI() << "the npm test tools are not installed (scripts/install-deps.sh)";
    if (!fs::exists("/usr/bin/chromium")) NILVO_SKIP_UNLESS_CI() << "no chromium";
    dir_ = fs::temp_directory_path() / ("nilvo-account-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto provider = testkit::spawn_child({"node", kTool + "/provider.mjs"}, {{"OIDC_PORT", "0"}, {"OIDC_ACCESS_TTL", "40"}});
    ASSERT_TRUE(provider) << provider.error();
    provider_ = std::move(*provider);
    ASSERT_TRUE(wait_until([&] { return provider_->out().find("listening ") != std::string::npos; }, 20s))
        << provider_->err();
    const std::string out = provider_->out();
    const auto at = out.find("listening ") + 10;
    issuer_ = out.substr(at, out.find('\n', at) - at);
  }
  void TearDown() override {
    if (provider_) provider_->kill(SIGKILL);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A profile of its own below the test folder for the program `who`; its keychain a folder of
  // files, or (secret_service_) the Secret Service of the session bus the test runs on.
  EnvList env(const std::string& who) {
    const fs::path home = dir_ / who;
    fs::create_directories(home / "config");
    fs::create_directories(home / "keys");
    EnvList list{{"NILVO_CONFIG_ROOT", (home / "config").string()}};
    if (!secret_service_) list.emplace_back("NILVO_KEYCHAIN_DIR", (home / "keys").string());
    const EnvList rest{{"HOME", secret_service_ ? std::string(std::getenv("HOME")) : home.string()},
            {"NILVO_OIDC_ISSUER", issuer_},
            {"NILVO_BROWSER_CMD", kTool + "/open-url.sh"},
            {"OIDC_BROWSER_LOG", (dir_ / "browser.log").string()},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
    list.insert(list.end(), rest.begin(), rest.end());
    return list;
  }

  struct Run {
    int status = -1;
    std::string out, err;
  };
  Run nilvo(const std::string& who, std::vector<std::string> args, std::chrono::seconds limit = 60s) {
    args.insert(args.begin(), NILVO_BIN);
    auto child = testkit::spawn_child(args, env(who));
    if (!child) return Run{-1, "", child.error()};
    auto status = (*child)->wait(limit);
    if (!status) (*child)->kill(SIGKILL);
    return Run{status.value_or(-1), (*child)->out(), (*child)->err()};
  }

  void revoke_refresh_tokens() {
    auto node = testkit::spawn_child(
        {"node", "-e", "fetch(process.argv[1], {method: 'POST'}).then(r => r.text()).then(t => console.log(t))",
         issuer_ + "/test/revoke-all"});
    ASSERT_TRUE(node);
    ASSERT_EQ((*node)->wait(20s).value_or(-1), 0) << (*node)->err();
    ASSERT_NE((*node)->out().find("revoked"), std::string::npos);
  }

  std::string browser_log() {
    std::ifstream f(dir_ / "browser.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
  bool secret_service_ = false;
  std::unique_ptr<Child> provider_;
  std::string issuer_;
};

constexpr std::string_view kAlice = "alice <alice@example.test>";
const std::string kAliceWhoami = "alice <alice@example.test>\nplan: premium (max file size: unlimited)\n";

TEST_F(CliAccount, DeviceAndBrowserSignInRefreshRevokeAndLogout) {
  // Device flow: the code's URL goes to the browser on "another device".
  std::vector<std::string> args{NILVO_BIN, "login", "--device"};
  auto login = testkit::spawn_child(args, env("user"));
  ASSERT_TRUE(login) << login.error();
  constexpr std::string_view direct = "(or open directly: ";
  ASSERT_TRUE(wait_until([&] { return (*login)->err().find(direct) != std::string::npos; }, 30s)) << (*login)->err();
  const std::string err = (*login)->err();
  EXPECT_NE(err.find("To sign in, visit:\n  " + issuer_ + "/device\nand enter the code:  "), std::string::npos) << err;
  const auto at = err.find(direct) + direct.size();
  const std::string device_url = err.substr(at, err.find(")\n", at) - at);
  auto browser = testkit::spawn_child({"node", kTool + "/browser.mjs", device_url});
  ASSERT_TRUE(browser);
  ASSERT_EQ((*browser)->wait(90s).value_or(-1), 0) << (*browser)->err();
  ASSERT_EQ((*login)->wait(60s).value_or(-1), 0) << (*login)->err();
  EXPECT_EQ((*login)->out(), "Signed in as " + std::string(kAlice) + "\n");
  EXPECT_NE((*login)->err().find("Waiting for approval\xE2\x80\xA6\n"), std::string::npos);

  // Each new process refreshes the 40 s access token with the stored refresh token, silently.
  auto who = nilvo("user", {"whoami"});
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out, kAliceWhoami);
  EXPECT_EQ(who.err, "");

  // A revoked refresh token: the warning, the stored identity still shown.
  revoke_refresh_tokens();
  who = nilvo("user", {"whoami"});
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.out, kAliceWhoami);
  EXPECT_TRUE(who.err.starts_with("warning: session refresh failed \xE2\x80\x94 transfers via the public signaling "
                                  "server will be rejected.\n  session expired (token endpoint: invalid_grant"))
      << who.err;
  EXPECT_NE(who.err.find(") \xE2\x80\x94 run `nilvo login`\n"), std::string::npos) << who.err;

  // The browser flow recovers: the redirect reaches the loopback listener.
  auto again = nilvo("user", {"login"}, 120s);
  EXPECT_EQ(again.status, 0) << again.err << browser_log();
  EXPECT_EQ(again.out, "Signed in as " + std::string(kAlice) + "\n");
  EXPECT_NE(again.err.find("Opening your browser to sign in\xE2\x80\xA6\nIf it doesn't open, visit:\n  " + issuer_ +
                           "/auth?response_type=code&client_id=nilvo-native&redirect_uri=http%3A%2F%2F127.0.0.1%3A"),
            std::string::npos)
      << again.err;
  who = nilvo("user", {"whoami"});
  EXPECT_EQ(who.out, kAliceWhoami);
  EXPECT_EQ(who.err, "");

  // Sign out: the record is gone.
  auto out = nilvo("user", {"logout"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Signed out.\n");
  who = nilvo("user", {"whoami"});
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.out, "Not signed in. Run `nilvo login`.\n");
  EXPECT_NE(who.err.find("not signed in \xE2\x80\x94 run `nilvo login`"), std::string::npos) << who.err;
}

// Run by ctest through platform/tests/run_secret_service.sh (a private gnome-keyring on a private
// session bus), as e2e_cli_account_secret_service; skipped elsewhere.
TEST_F(CliAccount, SignInKeepsItsRecordInTheSecretService) {
  if (std::getenv("NILVO_SECRET_SERVICE_TEST") == nullptr) GTEST_SKIP() << "runs on a private Secret Service only";
  secret_service_ = true;
  auto lookup = [] {
    auto tool = testkit::spawn_child({"secret-tool", "lookup", "service", "nilvo.auth", "item", "tokens"});
    if (!tool) return std::string("<no secret-tool>");
    (void)(*tool)->wait(20s);
    return (*tool)->out();
  };
  auto login = nilvo("user", {"login"}, 120s);
  ASSERT_EQ(login.status, 0) << login.err << browser_log();
  EXPECT_EQ(login.out, "Signed in as " + std::string(kAlice) + "\n");
  EXPECT_NE(lookup().find("\"issuer\":\"" + issuer_ + "\""), std::string::npos);
  auto who = nilvo("user", {"whoami"});
  EXPECT_EQ(who.out, kAliceWhoami);
  EXPECT_EQ(who.err, "");
  auto out = nilvo("user", {"logout"});
  EXPECT_EQ(out.out, "Signed out.\n");
  EXPECT_EQ(lookup(), "");
}

TEST_F(CliAccount, TwoFactorSetupReportsTheProvidersStatus) {
  auto setup = nilvo("user", {"login", "--setup-2fa"}, 120s);
  EXPECT_EQ(setup.status, 0) << setup.err << browser_log();
  EXPECT_EQ(setup.out, "Two-factor authentication is set up for " + std::string(kAlice) + ".\n");
  EXPECT_NE(setup.err.find("Opening your browser to continue in your account\xE2\x80\xA6\n"), std::string::npos);
  EXPECT_NE(setup.err.find("&kc_action=CONFIGURE_TOTP"), std::string::npos) << setup.err;
}

TEST_F(CliAccount, HubThatRequiresSignInAdmitsOnlySignedInPeers) {
  webd::testing::TempDir hub_dir;
  std::map<std::string, std::optional<std::string>> hub_env{
      {"NILVO_CONFIG_ROOT", (hub_dir.path / "cfg").string()},
      {"NILVO_KEYCHAIN_DIR", (hub_dir.path / "keys").string()},
      {"HOME", hub_dir.path.string()},
      {"NILVO_BROWSER_CMD", "none"},
      {"NILVO_REQUIRE_AUTH", "1"},
      {"NILVO_OIDC_ISSUER", issuer_},
      {"NILVO_OIDC_JWKS", issuer_ + "/jwks"},
      {"NILVO_OIDC_AUDIENCE", "urn:nilvo:hub"},
      {"NILVO_WEBD_TOKEN", std::nullopt},
      {"NILVO_PG", std::nullopt},
      {"ASAN_OPTIONS", "detect_leaks=0"}};
  webd::testing::DaemonProcess hub({"--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr", "127.0.0.1:0"},
                                   hub_env);
  constexpr std::string_view prefix = "embedded signaling on ";
  auto line = hub.wait_line(std::string(prefix));
  ASSERT_TRUE(line) << ::testing::PrintToString(hub.lines());
  const std::string hub_url = line->substr(prefix.size(), line->find(' ', prefix.size()) - prefix.size());

  fs::create_directories(dir_ / "in");
  fs::create_directories(dir_ / "got");
  {
    std::ofstream f(dir_ / "in" / "a.txt");
    f << "signed in\n";
  }
  auto transfer = [&](const std::string& code) {
    std::vector<std::string> common{"--code", code, "--signal", hub_url, "--wait", "20", "--transport", "https"};
    std::vector<std::string> recv{NILVO_BIN, "--yes", "recv", "--out", (dir_ / "got").string()};
    recv.insert(recv.end(), common.begin(), common.end());
    std::vector<std::string> send{NILVO_BIN, "--yes", "send", (dir_ / "in" / "a.txt").string()};
    send.insert(send.end(), common.begin(), common.end());
    auto r = testkit::spawn_child(recv, env("receiver"));
    auto s = testkit::spawn_child(send, env("sender"));
    const int rs = (*r)->wait(90s).value_or(-1);
    const int ss = (*s)->wait(90s).value_or(-1);
    return std::pair{Run{ss, (*s)->out(), (*s)->err()}, Run{rs, (*r)->out(), (*r)->err()}};
  };

  // Signed out: the hub refuses both with the sign-in text.
  auto [s_out, r_out] = transfer("7-refused-account-test-code-xyz");
  EXPECT_NE(s_out.status, 0);
  EXPECT_NE(s_out.err.find("401 Unauthorized \xE2\x80\x94 your session expired or you are not signed in."), std::string::npos)
      << s_out.err;
  EXPECT_FALSE(fs::exists(dir_ / "got" / "a.txt"));

  // Both sign in (the browser flow), then the transfer goes through the same hub.
  for (const char* who : {"sender", "receiver"}) {
    auto login = nilvo(who, {"login"}, 120s);
    ASSERT_EQ(login.status, 0) << login.err << browser_log();
  }
  auto [s_in, r_in] = transfer("8-admitted-account-test-code-xyz");
  EXPECT_EQ(s_in.status, 0) << s_in.err;
  EXPECT_EQ(r_in.status, 0) << r_in.err;
  std::ifstream got(dir_ / "got" / "a.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>()), "signed in\n");
}

}  // namespace
}  // namespace nilvo::e2e
