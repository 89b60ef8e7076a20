// Signing in from the command line against a real OpenID Connect provider (npm oidc-provider
// under node), approved by a real headless Chromium: the device flow and the browser flow with
// its loopback redirect, `whoami` refreshing the short-lived access token, a revoked refresh
// token and the recovery, `logout`; and transfers through `nilvod --embed-signal` with
// NILVO_REQUIRE_AUTH on, signed in and signed out; two accounts using `nilvo tag` (directory,
// contacts, chat, offers, pins) through the same hub.
#include "core/account_key_memory.hpp"
#include "core/atomic_file.hpp"
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/signed_in_hub.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/netns.hpp"
#include "webd/tests/support/daemon_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Child;
using testkit::EnvList;

const std::string kTool = NILVO_OIDC_TOOL_DIR;

// A user whose kernel key quota is full: a process of that user (200 keys and 20,000 bytes for
// any user but root) adds keys to a session keyring of its own until the kernel refuses one, and
// holds them until this is destroyed; they go with it.
class FullKeyQuota {
 public:
  explicit FullKeyQuota(uid_t uid) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {  // system calls only from here on
      ::close(ready[0]);
      ::close(hold[1]);
      int err = 0;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
          ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) {
        err = errno;
      }
      char name[] = "nilvo-test-fill-000000";
      for (int i = 0; err == 0 && i < 1000000; ++i) {
        for (int d = 0, v = i; d < 6; ++d, v /= 10) name[sizeof name - 2 - d] = static_cast<char>('0' + v % 10);
        if (::syscall(SYS_add_key, "user", name, "x", 1, KEY_SPEC_SESSION_KEYRING) < 0) err = errno;
      }
      (void)!::write(ready[1], &err, sizeof err);
      char c;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (::read(ready[0], &error_, sizeof error_) != sizeof error_) error_ = -1;
    ::close(ready[0]);
  }
  ~FullKeyQuota() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  FullKeyQuota(const FullKeyQuota&) = delete;
  FullKeyQuota& operator=(const FullKeyQuota&) = delete;
  // The kernel's refusal of the last key (EDQUOT once the quota is full).
  int error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int error_ = -1;
};

// Hands `path` and everything below it to `uid` (the user the next programs run as).
void give_tree(const fs::path& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  for (const auto& e : fs::recursive_directory_iterator(path)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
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
    const std::string accounts =
        R"([{"sub":"user-1","username":"alice","password":"alice-pw","email":"alice@example.test","plan":"premium"},)"
        R"({"sub":"user-2","username":"bob","password":"bob-pw","email":"bob@example.test","plan":"free"}])";
    auto provider = testkit::spawn_child({"node", kTool + "/provider.mjs"},
                                         {{"OIDC_PORT", "0"}, {"OIDC_ACCESS_TTL", "40"}, {"OIDC_ACCOUNTS", accounts}});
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
    if (who.starts_with("bob")) list.insert(list.end(), {{"OIDC_USER", "bob"}, {"OIDC_PASSWORD", "bob-pw"}});
    list.insert(list.end(), extra_env_.begin(), extra_env_.end());
    return list;
  }

  struct Run {
    int status = -1;
    std::string out, err;
  };
  Run nilvo(const std::string& who, std::vector<std::string> args, std::chrono::seconds limit = 60s) {
    args.insert(args.begin(), NILVO_BIN);
    args.insert(args.begin(), as_user_.begin(), as_user_.end());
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

  // `nilvod --embed-signal` requiring sign-in against the test provider (session history and the
  // tag service with `pg`).
  struct Hub {
    std::unique_ptr<webd::testing::DaemonProcess> daemon;
    std::string url;  // ws://127.0.0.1:<port>/ws
    std::string failure;
  };
  Hub start_hub(const webd::testing::TempDir& dir, std::optional<std::string> pg) {
    Hub hub;
    hub.url = start_signed_in_hub(hub.daemon, signed_in_hub_env(dir.path, issuer_, std::move(pg)), &hub.failure);
    return hub;
  }

  std::string browser_log() {
    std::ifstream f(dir_ / "browser.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  // `[--json] --yes tag --signal URL` and then `rest`.
  static std::vector<std::string> tag_args(const std::string& url, std::vector<std::string> rest, bool json = false) {
    rest.insert(rest.begin(), {"--yes", "tag", "--signal", url});
    if (json) rest.insert(rest.begin(), "--json");
    return rest;
  }

  // Signs in each of `who`, then "user" claims alice_t and "bob" claims bob_t on the hub at `url`.
  void sign_in_and_claim_tags(const std::string& url, std::initializer_list<const char*> who) {
    for (const char* w : who) {
      auto login = nilvo(w, {"login"}, 120s);
      ASSERT_EQ(login.status, 0) << w << login.err << browser_log();
    }
    ASSERT_EQ(nilvo("user", tag_args(url, {"claim", "alice_t"})).status, 0);
    ASSERT_EQ(nilvo("bob", tag_args(url, {"claim", "bob_t"})).status, 0);
  }

  // The id of the first incoming offer that `who` lists within 30 s; empty when none comes.
  std::string incoming_offer_id(const std::string& who, const std::string& url) {
    std::string id;
    wait_until([&] {
      id = incoming_offer_in(nilvo(who, tag_args(url, {"offers"}, true)).out);
      return !id.empty();
    }, 30s);
    return id;
  }

  // Bytes of a fixed pattern, `size` long.
  static std::string patterned_bytes(std::size_t size, int shift) {
    std::string blob(size, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> shift);
    return blob;
  }

  fs::path dir_;
  bool secret_service_ = false;
  EnvList extra_env_;
  std::vector<std::string> as_user_;  // what `nilvo` runs under (setpriv for another user)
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
  auto hub = start_hub(hub_dir, std::nullopt);
  ASSERT_TRUE(hub.daemon) << hub.failure;
  const std::string hub_url = hub.url;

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

  // Bob's free plan takes files up to 500 MiB: an offer that holds a larger one is not sent at
  // all (the small file beside it neither), and the receiver is told so at once.
  auto bob_login = nilvo("bob", {"login"}, 120s);
  ASSERT_EQ(bob_login.status, 0) << bob_login.err << browser_log();
  fs::create_directories(dir_ / "plan" / "offer");
  std::ofstream(dir_ / "plan" / "offer" / "small.txt") << "small\n";
  {
    std::ofstream(dir_ / "plan" / "offer" / "huge.bin").close();
    fs::resize_file(dir_ / "plan" / "offer" / "huge.bin", 501ull * 1024 * 1024);  // sparse
  }
  const std::vector<std::string> common{"--code", "9-plan-limit-account-test-code-xyz", "--signal", hub_url,
                                        "--wait", "20", "--transport", "https"};
  std::vector<std::string> recv{NILVO_BIN, "--json", "--yes", "recv", "--out", (dir_ / "plan" / "got").string()};
  recv.insert(recv.end(), common.begin(), common.end());
  std::vector<std::string> send{NILVO_BIN, "--json", "--yes", "send", (dir_ / "plan" / "offer").string()};
  send.insert(send.end(), common.begin(), common.end());
  auto r = testkit::spawn_child(recv, env("receiver"));
  auto s = testkit::spawn_child(send, env("bob"));
  ASSERT_TRUE(r && s);
  const int ss = (*s)->wait(90s).value_or(-1);
  const int rs = (*r)->wait(30s).value_or(-1);
  const std::string both = "--- sender:\n" + (*s)->err() + (*s)->out() + "--- receiver:\n" + (*r)->err() + (*r)->out();
  EXPECT_EQ(ss, 1) << both;
  EXPECT_NE((*s)->err().find("nilvo: error: \"offer/huge.bin\" ("), std::string::npos) << both;
  EXPECT_NE((*s)->err().find(") exceeds your free plan limit ("), std::string::npos) << both;
  EXPECT_NE((*s)->err().find(") \xE2\x80\x94 nothing was sent. Upgrade at "), std::string::npos) << both;
  EXPECT_NE((*s)->out().find(R"("kind":"PlanLimit")"), std::string::npos) << both;
  EXPECT_EQ((*s)->out().find(R"("event":"done")"), std::string::npos) << both;
  EXPECT_EQ(rs, 1) << both;
  EXPECT_NE((*r)->err().find("nilvo: error: peer error: plan_limit the sender's offer holds a file over its account's "
                             "plan limit: nothing is sent\n"),
            std::string::npos)
      << both;
  EXPECT_EQ((*r)->err().find("retrying"), std::string::npos) << both;
  EXPECT_FALSE(fs::exists(dir_ / "plan" / "got" / "offer" / "small.txt")) << both;
}

TEST_F(CliAccount, SignInSealsTheProfileAndAResetStartsALockedOneOver) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  webd::testing::TempDir hub_dir;
  auto started = start_hub(hub_dir, cluster.url());
  ASSERT_TRUE(started.daemon) << started.failure;
  auto& hub = started.daemon;
  const std::string host_port = started.url.substr(5, started.url.find('/', 5) - 5);  // after "ws://"
  extra_env_ = {{"NILVO_TAG_URL", "http://" + host_port + "/tag"}};

  // A plain state file in the account's profile folder before the first sign-in.
  const fs::path profile = dir_ / "user" / "config" / "users" / "user-1";
  fs::create_directories(profile);
  {
    std::ofstream f(profile / "tag_pins.json");
    f << "{}";
  }
  auto login = nilvo("user", {"login"}, 120s);
  ASSERT_EQ(login.status, 0) << login.err << browser_log();
  EXPECT_EQ(login.err.find("nilvo: note: "), std::string::npos) << login.err;
  EXPECT_TRUE(fs::exists(profile / ".sealed")) << login.err;
  auto head = [&] {
    std::ifstream f(profile / "tag_pins.json", std::ios::binary);
    std::string bytes(4, '\0');
    f.read(bytes.data(), 4);
    return bytes;
  };
  EXPECT_EQ(head(), "NVP1");

  // A new process fetches the key again and opens the profile: nothing to reset.
  auto reset = nilvo("user", {"profile-reset", "--confirm"});
  EXPECT_EQ(reset.status, 1);
  // The error is the program's own three lines.
  EXPECT_NE(reset.err.find("nilvo: error: this profile is not locked \xE2\x80\x94 nothing to reset.\nIf you want to "
                           "clear local state anyway, sign out and remove the\nprofile directory printed by "
                           "`nilvo config path`.\n"),
            std::string::npos)
      << reset.err;
  EXPECT_EQ(reset.err.find("profile stays locked"), std::string::npos) << reset.err;

  // A key service that takes the request and never answers: the command waits 5 s for the key,
  // warns that the profile stays locked, and runs on with it locked (the reset asks first).
  {
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 16), 0);  // connections wait in the backlog, never accepted
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    const auto saved_env = extra_env_;
    extra_env_ = {{"NILVO_TAG_URL", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/tag"}};
    const auto start = std::chrono::steady_clock::now();
    auto waited = nilvo("user", {"profile-reset"});
    const auto took = std::chrono::steady_clock::now() - start;
    extra_env_ = saved_env;
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_NE(waited.err.find("nilvo: warning: profile stays locked (key fetch timed out)\n"), std::string::npos)
        << waited.err;
    EXPECT_NE(waited.err.find("Re-run with --confirm to proceed.\n"), std::string::npos) << waited.err;
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 40s);
    EXPECT_TRUE(fs::exists(profile / "tag_pins.json"));

    // The daemon starts on the same account: it waits 5 s for the key, says the profile stays
    // locked, and serves its page.
    extra_env_ = {{"NILVO_TAG_URL", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/tag"}};
    const auto list = env("user");
    extra_env_ = saved_env;
    std::map<std::string, std::optional<std::string>> e(list.begin(), list.end());
    e["XDG_RUNTIME_DIR"] = (dir_ / "user" / "run").string();
    e["NILVO_WEBD_TOKEN"] = std::nullopt;
    e["NILVO_BROWSER_CMD"] = "none";
    e["NILVO_STUN_URL"] = "stun:127.0.0.1:9";
    e["NILVO_PUBLIC_IP_URL"] = "http://127.0.0.1:9/";
    fs::create_directories(dir_ / "user" / "run");
    const auto daemon_start = std::chrono::steady_clock::now();
    webd::testing::DaemonProcess daemon(
        std::vector<std::string>{"--signal", started.url, "--addr", "127.0.0.1:0", "--no-open"}, e);
    const auto said = daemon.wait_line("nilvod: profile key fetch", 40s);
    const auto daemon_took = std::chrono::steady_clock::now() - daemon_start;
    ASSERT_TRUE(said) << ::testing::PrintToString(daemon.lines());
    EXPECT_EQ(*said, "nilvod: profile key fetch timed out \xE2\x80\x94 profile stays locked until the supervisor retries");
    EXPECT_GE(daemon_took, 5s);
    EXPECT_NE(webd::testing::wait_entry(daemon).port, 0) << ::testing::PrintToString(daemon.lines());
    daemon.send_signal(SIGKILL);
    EXPECT_EQ(daemon.wait_exit(), 128 + SIGKILL);
    ::close(silent);

    // The key service's port now refuses: the daemon's fetch fails at once and says why, and the
    // daemon serves its page all the same.
    const auto refused_start = std::chrono::steady_clock::now();
    webd::testing::DaemonProcess refused(
        std::vector<std::string>{"--signal", started.url, "--addr", "127.0.0.1:0", "--no-open"}, e);
    const auto failed = refused.wait_line("nilvod: profile key fetch", 40s);
    ASSERT_TRUE(failed) << ::testing::PrintToString(refused.lines());
    EXPECT_TRUE(failed->starts_with("nilvod: profile key fetch failed (")) << *failed;
    EXPECT_TRUE(failed->ends_with(") \xE2\x80\x94 profile stays locked until the supervisor retries")) << *failed;
    EXPECT_LT(std::chrono::steady_clock::now() - refused_start, 5s);
    EXPECT_NE(webd::testing::wait_entry(refused).port, 0) << ::testing::PrintToString(refused.lines());
    refused.send_signal(SIGKILL);
  }

  // Signed out and in again, the sealed files still open.
  ASSERT_EQ(nilvo("user", {"logout"}).status, 0);
  login = nilvo("user", {"login"}, 120s);
  ASSERT_EQ(login.status, 0) << login.err << browser_log();
  EXPECT_EQ(login.err.find("nilvo: note: "), std::string::npos) << login.err;
  EXPECT_EQ(head(), "NVP1");

  // A wrong key at the profile's kept entry (stale, or put there by another program of the
  // user): the next command drops it, asks the hub again and opens the profile.
  ASSERT_EQ(nilvo("user", {"config", "set", "bandwidth_mbps", "12"}).status, 0);
  {
    ::setenv("NILVO_CONFIG_ROOT", (dir_ / "user" / "config").c_str(), 1);
    core::KeyBytes wrong{};
    wrong.fill(0x42);
    const auto planted = core::keep_account_key(core::AccountKey(wrong, 1, "user-1"), "http://" + host_port + "/tag");
    ::unsetenv("NILVO_CONFIG_ROOT");
    ASSERT_EQ(planted, std::nullopt) << *planted;
  }
  auto replanted = nilvo("user", {"config", "get", "bandwidth_mbps"});
  EXPECT_EQ(replanted.status, 0) << replanted.err;
  EXPECT_EQ(replanted.out, "12.0\n");
  EXPECT_EQ(replanted.err, "");

  // The hub is gone: the key this session fetched still opens the profile.
  hub.reset();
  auto kept = nilvo("user", {"profile-reset", "--confirm"});
  EXPECT_EQ(kept.status, 1) << kept.err;
  EXPECT_EQ(kept.err.find("profile stays locked"), std::string::npos) << kept.err;

  // A key service that was never asked (here: a port nobody listens on) leaves it locked; a
  // reset asks first, then starts over.
  extra_env_ = {{"NILVO_TAG_URL", "http://127.0.0.1:9/tag"}};
  auto locked = nilvo("user", {"profile-reset"});
  EXPECT_EQ(locked.status, 0) << locked.err;
  EXPECT_NE(locked.err.find("nilvo: warning: profile stays locked ("), std::string::npos) << locked.err;
  EXPECT_NE(locked.err.find("This deletes THIS ACCOUNT'S local state on this machine: settings,\n"), std::string::npos);
  EXPECT_NE(locked.err.find("Re-run with --confirm to proceed.\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(profile / "tag_pins.json"));
  auto confirmed = nilvo("user", {"--yes", "profile-reset", "--confirm"});
  EXPECT_EQ(confirmed.status, 0) << confirmed.err;
  EXPECT_TRUE(confirmed.out.starts_with("Removed: gui_settings.json, tag_pins.json, ")) << confirmed.out;
  EXPECT_NE(confirmed.out.find("\nThe profile will be rebuilt the next time the key service answers.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(profile / "tag_pins.json"));
  EXPECT_FALSE(fs::exists(profile / ".sealed"));
  // Now unsealed, the profile is not locked any more.
  EXPECT_EQ(nilvo("user", {"profile-reset", "--confirm"}).status, 1);
}

// Signed in once, a script runs command after command on the sealed profile (the hub hands an
// account its key only ten times a minute), also as a user whose kernel key quota is full (the
// key is then kept in memory, with one line saying so); a profile that cannot be unlocked says so
// when a setting is asked for. Signing out drops the key the session kept.
TEST_F(CliAccount, ASignedInProfileRunsThirtyCommandsInARow) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  webd::testing::TempDir hub_dir;
  auto started = start_hub(hub_dir, cluster.url());
  ASSERT_TRUE(started.daemon) << started.failure;
  const std::string host_port = started.url.substr(5, started.url.find('/', 5) - 5);  // after "ws://"
  const EnvList key_service{{"NILVO_TAG_URL", "http://" + host_port + "/tag"}};
  extra_env_ = key_service;
  auto login = nilvo("user", {"login"}, 120s);
  ASSERT_EQ(login.status, 0) << login.err << browser_log();
  ASSERT_TRUE(fs::exists(dir_ / "user" / "config" / "users" / "user-1" / ".sealed"));

  // As root the commands run as a user of their own, whose quota is full; the key the sign-in
  // kept (in this test's own keyring) goes, so the first command fetches it again.
  const bool as_root = ::geteuid() == 0;
  const uid_t user = 40000 + static_cast<uid_t>(::getpid() % 20000);
  std::optional<FullKeyQuota> full;
  auto run_dir = core::make_private_temp_dir("/dev/shm", "nilvo-account-run-");
  ASSERT_TRUE(run_dir) << run_dir.error().text;
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> remove_run(&*run_dir, [](const fs::path* p) {
    std::error_code ec;
    fs::remove_all(*p, ec);
  });
  std::string first_note;
  if (as_root) {
    ASSERT_EQ(::syscall(SYS_keyctl, KEYCTL_CLEAR, KEY_SPEC_SESSION_KEYRING), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(give_tree(dir_ / "user", user));
    ASSERT_NO_FATAL_FAILURE(give_tree(*run_dir, user));
    full.emplace(user);
    ASSERT_EQ(full->error(), EDQUOT) << std::strerror(full->error());
    as_user_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user), "--clear-groups"};
    extra_env_.emplace_back("XDG_RUNTIME_DIR", run_dir->string());
    first_note = "nilvo: note: the kernel keyring cannot keep the account key (the user's quota of kernel keys is full), "
                 "so it is kept for an hour in " + (*run_dir / "nilvo").string() + " (memory only) instead\n";
  }

  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("command " + std::to_string(i + 1));
    const std::string value = std::to_string(10 + i / 2);
    const bool set = i % 2 == 0;
    auto run = set ? nilvo("user", {"config", "set", "bandwidth_mbps", value}) : nilvo("user", {"config", "get", "bandwidth_mbps"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, i == 0 ? first_note : "");
    EXPECT_EQ(run.out, set ? "bandwidth_mbps=" + value + "\n" : value + ".0\n");
  }

  // The key service cannot be reached: the setting is not "not set", the profile is locked.
  const auto kept_env = extra_env_;
  extra_env_.front() = {"NILVO_TAG_URL", "http://127.0.0.1:9/tag"};
  auto locked = nilvo("user", {"config", "get", "bandwidth_mbps"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE(locked.err.find("nilvo: warning: profile stays locked ("), std::string::npos) << locked.err;
  EXPECT_NE(locked.err.find("nilvo: error: profile is locked \xE2\x80\x94 sign in (or reconnect) to unlock\n"),
            std::string::npos)
      << locked.err;
  EXPECT_EQ(locked.err.find("not set"), std::string::npos) << locked.err;

  // Signed out (which drops the key kept in memory too), the hub stops; signed in again (as
  // root), nothing kept opens the profile.
  extra_env_ = kept_env;
  ASSERT_EQ(nilvo("user", {"logout"}).status, 0);
  if (as_root) {
    EXPECT_TRUE(fs::is_empty(*run_dir / "nilvo")) << "signing out drops the key kept in memory";
    full.reset();
    as_user_.clear();
    ASSERT_NO_FATAL_FAILURE(give_tree(dir_ / "user", 0));
  }
  extra_env_ = key_service;
  started.daemon.reset();
  login = nilvo("user", {"login"}, 120s);
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_NE(login.err.find("nilvo: note: "), std::string::npos) << "the key service is gone: " << login.err;
  auto gone = nilvo("user", {"config", "get", "bandwidth_mbps"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("nilvo: warning: profile stays locked ("), std::string::npos) << gone.err;
}

TEST_F(CliAccount, TwoAccountsUseTheTagDirectoryContactsChatAndPins) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  webd::testing::TempDir hub_dir;
  auto started = start_hub(hub_dir, cluster.url());
  ASSERT_TRUE(started.daemon) << started.failure;
  for (const char* who : {"user", "bob"}) {
    auto login = nilvo(who, {"login"}, 120s);
    ASSERT_EQ(login.status, 0) << who << login.err << browser_log();
  }
  auto tag = [&](const std::string& who, std::vector<std::string> args, bool json = false) {
    args.insert(args.begin(), {"tag", "--signal", started.url});
    if (json) args.insert(args.begin(), "--json");
    return nilvo(who, std::move(args));
  };
  const std::string dash = "\xE2\x80\x94";

  auto me = tag("user", {"me"});
  ASSERT_EQ(me.status, 0) << me.err;
  EXPECT_EQ(me.out, "(no @tag yet " + dash + " claim one with `nilvo tag claim <name>`)\n");
  auto claim = tag("user", {"claim", "@Alice_T"});
  ASSERT_EQ(claim.status, 0) << claim.err;
  EXPECT_EQ(claim.out, "claimed @alice_t " + dash + " people can send to you by name now.\n");
  auto stolen = tag("bob", {"claim", "alice_t"});
  EXPECT_NE(stolen.status, 0);
  EXPECT_EQ(stolen.out, "") << "a refusal never prints \"claimed\"";
  EXPECT_NE(stolen.err.find("nilvo: error: that tag is taken (try: "), std::string::npos) << stolen.err;
  ASSERT_EQ(tag("bob", {"claim", "bob_t"}).status, 0);
  // An account holding a tag is told so, and whether the wanted one is someone else's.
  for (const auto& [wanted, text] : {std::pair<std::string, std::string>{"alice_t", "@alice_t belongs to another account, and "},
                                     {"carol_t", ""}}) {
    auto second = tag("bob", {"claim", wanted});
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.err.find("nilvo: error: " + text + "this account already holds @bob_t (an account keeps one tag)\n"),
              std::string::npos)
        << wanted << ": " << second.err;
  }
  auto check = tag("bob", {"check", "alice_t"});
  EXPECT_TRUE(check.out.starts_with("@alice_t is taken\nfree instead: @")) << check.out;
  auto bad = tag("bob", {"check", "ab"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("'ab' is not a valid @tag (too short)"), std::string::npos) << bad.err;
  auto me_json = tag("user", {"me"}, true);
  EXPECT_EQ(me_json.out, R"({"claimed":true,"enabled":true,"event":"me","hasKey":true,"tag":"alice_t"})" "\n");

  // A contact request accepted from the other side.
  EXPECT_EQ(tag("user", {"contacts", "add", "Bob_T"}).out, "asked @bob_t to become a contact\n");
  auto pending = tag("bob", {"contacts"});
  EXPECT_NE(pending.out.find("@alice_t                 pending (they asked)"), std::string::npos) << pending.out;
  EXPECT_EQ(tag("bob", {"contacts", "accept", "alice_t"}).out, "@alice_t is now a trusted contact\n");
  auto contacts = tag("user", {"contacts"}, true);
  EXPECT_NE(contacts.out.find(R"("state":"trusted","tag":"bob_t")"), std::string::npos) << contacts.out;

  // Chat both ways, oldest first.
  EXPECT_EQ(tag("user", {"msg", "@bob_t", "hello", "there"}).out, "sent to @bob_t\n");
  EXPECT_EQ(tag("bob", {"msg", "alice_t", "line one\nline two"}).out, "sent to @alice_t\n");
  auto empty = tag("bob", {"msg", "alice_t", "   "});
  EXPECT_NE(empty.err.find("nothing to send " + dash + " the message is empty"), std::string::npos) << empty.err;
  auto log = tag("bob", {"log", "alice_t", "--limit", "0"});
  EXPECT_NE(log.out.find("  you:\n      line one\n      line two\n"), std::string::npos) << "limit 0 asks for one: " << log.out;
  EXPECT_EQ(log.out.find("hello"), std::string::npos) << log.out;
  auto full = tag("user", {"log", "bob_t"});
  const auto first = full.out.find("  you:\n      hello there\n");
  const auto second = full.out.find("  @bob_t:\n      line one\n");
  EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << full.out;

  // Offers and pins start empty; hiding the tag rewrites the shared settings file.
  EXPECT_EQ(tag("bob", {"offers"}).out, "(no pending offers)\n");
  EXPECT_NE(tag("bob", {"offers", "decline", "nope"}).status, 0);
  auto pins = tag("bob", {"pins"});
  EXPECT_TRUE(pins.out.starts_with("(no pinned identity keys yet)\n(")) << pins.out;
  auto off = tag("user", {"disable"});
  EXPECT_EQ(off.out, "nilvotag is OFF (this rewrote the shared settings file " + dash + " see `nilvo config`)\n") << off.err;
  EXPECT_NE(tag("bob", {"contacts", "add", "zed_nobody"}).status, 0);
  auto setting = nilvo("user", {"config", "get", "tag_enabled"});
  EXPECT_EQ(setting.out, "false\n") << setting.err;
  EXPECT_EQ(tag("user", {"enable"}).status, 0);
  EXPECT_EQ(tag("user", {"contacts", "rm", "bob_t"}).out,
            "removed @bob_t (their pinned key is kept " + dash + " `nilvo tag pins forget @bob_t` drops it)\n");
  // Removed already, or never asked: the service answers as for a removal, and the command prints
  // its line (afterwards there is no relation either way).
  auto again = tag("user", {"contacts", "rm", "bob_t"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "removed @bob_t (their pinned key is kept " + dash + " `nilvo tag pins forget @bob_t` drops it)\n");
  auto declined = tag("bob", {"contacts", "decline", "alice_t"});
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_EQ(declined.out, "declined @alice_t\n");
}

// The recipient claimed its tag on one machine and takes the offer later on a second one (its
// own configuration root and keychain, the same account): the offer is listed there, accepting
// it there receives the files, and the waiting sender ends with success.
TEST_F(CliAccount, AnOfferIsAcceptedLaterOnTheRecipientsSecondMachine) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  webd::testing::TempDir hub_dir;
  auto started = start_hub(hub_dir, cluster.url());
  ASSERT_TRUE(started.daemon) << started.failure;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_claim_tags(started.url, {"user", "bob"}));
  const fs::path src = dir_ / "src";
  fs::create_directories(src);
  const std::string blob = patterned_bytes(200 * 1024 + 3, 11);
  std::ofstream(src / "later.bin", std::ios::binary) << blob;

  auto send_args = tag_args(started.url, {"send", "bob_t", (src / "later.bin").string()});
  send_args.insert(send_args.begin(), NILVO_BIN);
  auto sender = testkit::spawn_child(send_args, env("user"));
  ASSERT_TRUE(sender) << sender.error();

  // Only now does the second machine sign in; the offer waits for it.
  auto login = nilvo("bob2", {"login"}, 120s);
  ASSERT_EQ(login.status, 0) << login.err << browser_log();
  const std::string id = incoming_offer_id("bob2", started.url);
  ASSERT_FALSE(id.empty()) << "the offer is not listed on the second machine";
  const fs::path got = dir_ / "got2";
  fs::create_directories(got);
  auto accepted = nilvo("bob2", tag_args(started.url, {"offers", "accept", id, "--out", got.string()}), 120s);
  ASSERT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  EXPECT_NE(accepted.out.find("received "), std::string::npos) << accepted.out;
  ASSERT_EQ((*sender)->wait(60s).value_or(-1), 0) << (*sender)->err();
  std::ifstream f(got / "later.bin", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), blob);
  EXPECT_EQ(nilvo("bob", tag_args(started.url, {"offers"})).out, "(no pending offers)\n")
      << "the offer is closed on every machine";
}

TEST_F(CliAccount, FilesSentToATagArriveAndPinTheSenderAndANewDeviceKeyAlarms) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  webd::testing::TempDir hub_dir;
  auto started = start_hub(hub_dir, cluster.url());
  ASSERT_TRUE(started.daemon) << started.failure;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_claim_tags(started.url, {"user", "bob", "user2"}));
  auto args = [&](std::vector<std::string> rest, bool json = false) {
    return tag_args(started.url, std::move(rest), json);
  };

  const fs::path src = dir_ / "src";
  fs::create_directories(src / "album");
  const std::string blob = patterned_bytes(300 * 1024 + 7, 13);
  std::ofstream(src / "data.bin", std::ios::binary) << blob;
  std::ofstream(src / "album" / "one.txt") << "one\n";
  std::ofstream(src / "album" / "two.txt") << "two\n";

  // The sender waits for the answer; the recipient finds the offer and accepts it.
  auto offer_id = [&] { return incoming_offer_id("bob", started.url); };
  const fs::path got = dir_ / "got";
  fs::create_directories(got);

  // A first transfer whose code the sender does not confirm (no --yes, nothing on stdin) leaves
  // the offer accepted at the service (the sender lists it until it lapses), nothing pending for
  // the recipient, and no file.
  {
    std::vector<std::string> unconfirmed{NILVO_BIN, "tag", "--signal", started.url, "send", "bob_t",
                                         (src / "data.bin").string()};
    auto aborting = testkit::spawn_child(unconfirmed, env("user"));
    ASSERT_TRUE(aborting) << aborting.error();
    const std::string first = offer_id();
    ASSERT_FALSE(first.empty());
    auto refused = nilvo("bob", args({"offers", "accept", first, "--out", got.string()}), 120s);
    EXPECT_NE(refused.status, 0) << refused.err;
    EXPECT_NE((*aborting)->wait(60s).value_or(0), 0) << (*aborting)->err();
    EXPECT_NE((*aborting)->err().find("Security code not confirmed"), std::string::npos) << (*aborting)->err();
    const auto listed = nilvo("user", args({"offers"})).out;
    EXPECT_NE(listed.find("out  " + first + "  \xE2\x86\x92 @bob_t  "), std::string::npos) << listed;
    EXPECT_NE(listed.find("  [accepted]\n"), std::string::npos) << listed;
    EXPECT_EQ(nilvo("bob", args({"offers"})).out, "(no pending offers)\n");
    EXPECT_FALSE(fs::exists(got / "data.bin"));
  }

  auto send_args = args({"send", "@Bob_T", (src / "data.bin").string(), (src / "album").string()});
  send_args.insert(send_args.begin(), NILVO_BIN);
  auto sender = testkit::spawn_child(send_args, env("user"));
  ASSERT_TRUE(sender) << sender.error();
  const std::string id = offer_id();
  ASSERT_FALSE(id.empty());
  auto accepted = nilvo("bob", args({"offers", "accept", id, "--out", got.string()}), 120s);
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_NE(accepted.out.find("received "), std::string::npos) << accepted.out;
  ASSERT_EQ((*sender)->wait(60s).value_or(-1), 0) << (*sender)->err();
  EXPECT_TRUE((*sender)->out().starts_with("sent to @bob_t (")) << (*sender)->out();
  EXPECT_NE((*sender)->err().find("offered 2 file(s) (307.2 KB) to @bob_t"), std::string::npos) << (*sender)->err();
  // Both sides close the offer; the service completes it once, so the side that comes second
  // is told that it is closed already.
  int refused_closes = 0;
  for (const auto& err : {accepted.err, (*sender)->err()}) {
    const auto at = err.find("could not close the offer");
    if (at == std::string::npos) continue;
    ++refused_closes;
    EXPECT_NE(err.find("note: could not close the offer: offer not available\n"), std::string::npos) << err;
  }
  EXPECT_EQ(refused_closes, 1) << accepted.err << (*sender)->err();
  auto slurp = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(slurp(got / "data.bin"), blob);
  EXPECT_EQ(slurp(got / "album" / "two.txt"), "two\n");
  EXPECT_EQ(nilvo("bob", args({"offers"})).out, "(no pending offers)\n") << "the offer was closed";

  // Both sides pinned each other's key (seen only: --yes compared no code).
  auto pins = nilvo("bob", args({"pins"}, true));
  EXPECT_NE(pins.out.find(R"("tag":"alice_t","verified":false)"), std::string::npos) << pins.out;
  EXPECT_NE(pins.out.find(R"("lastVerified":0,)"), std::string::npos) << "never confirmed: " << pins.out;
  EXPECT_NE(nilvo("user", args({"pins"})).out.find("@bob_t"), std::string::npos);

  // A headless listener auto-accepts an offer from a trusted contact; the sender hears the
  // acceptance on its live inbox.
  ASSERT_EQ(nilvo("user", args({"contacts", "add", "bob_t"})).status, 0);
  ASSERT_EQ(nilvo("bob", args({"contacts", "accept", "alice_t"})).status, 0);
  const fs::path inbox_dir = dir_ / "inbox";
  auto listen_args = args({"listen", "--out", inbox_dir.string(), "--auto-accept-contacts"});
  listen_args.insert(listen_args.begin(), NILVO_BIN);
  auto listener = testkit::spawn_child(listen_args, env("bob"));
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(wait_until([&] { return (*listener)->err().find("inbox connected") != std::string::npos; }, 30s))
      << (*listener)->err();
  auto third = nilvo("user", args({"send", "bob_t", (src / "album" / "one.txt").string()}), 120s);
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.err.find("no live inbox"), std::string::npos) << third.err;
  EXPECT_TRUE(wait_until([&] { return fs::exists(inbox_dir / "one.txt"); }, 30s)) << (*listener)->out() << (*listener)->err();
  EXPECT_EQ(slurp(inbox_dir / "one.txt"), "one\n");
  (*listener)->kill(SIGTERM);
  (*listener)->wait(10s);

  // A declined offer ends the waiting sender with its text (the decline reaches it live); one
  // canceled from another process leaves the listing (the hub tells only the recipient).
  for (const bool decline : {true, false}) {
    auto waiting_args = args({"send", "bob_t", (src / "album" / "one.txt").string()});
    waiting_args.insert(waiting_args.begin(), NILVO_BIN);
    auto waiting = testkit::spawn_child(waiting_args, env("user"));
    ASSERT_TRUE(waiting) << waiting.error();
    const std::string pending = offer_id();
    ASSERT_FALSE(pending.empty());
    auto answer = decline ? nilvo("bob", args({"offers", "decline", pending}))
                          : nilvo("user", args({"offers", "cancel", pending}));
    EXPECT_EQ(answer.out, (decline ? "declined " : "canceled ") + pending + "\n") << answer.err;
    EXPECT_NE((*waiting)->wait(60s).value_or(0), 0);
    EXPECT_NE((*waiting)->err().find(decline ? "nilvo: error: @bob_t declined the offer\n"
                                             : "nilvo: error: the offer is gone (expired, or canceled elsewhere)\n"),
              std::string::npos)
        << (*waiting)->err();
  }

  // The same account on a new device has a new identity key: the recipient's pin stops the
  // transfer, also under --yes.
  send_args = args({"send", "bob_t", (src / "album").string()});
  send_args.insert(send_args.begin(), NILVO_BIN);
  auto second = testkit::spawn_child(send_args, env("user2"));
  ASSERT_TRUE(second) << second.error();
  const std::string id2 = offer_id();
  ASSERT_FALSE(id2.empty());
  auto refused = nilvo("bob", args({"offers", "accept", id2, "--out", got.string()}), 120s);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("nilvotag identity alarm"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("identity key changed"), std::string::npos) << refused.err;
  (*second)->wait(60s);
  (*second)->kill(SIGKILL);
  auto still = nilvo("bob", args({"pins"}, true));
  EXPECT_NE(still.out.find(R"("tag":"alice_t","verified":false)"), std::string::npos) << "the pin is kept: " << still.out;
  EXPECT_NE(still.out.find(R"("lastVerified":0,)"), std::string::npos)
      << "transfers under --yes confirm nothing: " << still.out;
}

}  // namespace
}  // namespace nilvo::e2e
