#pragma once
// The set-up of the end-to-end tests whose programs sign in: a real OpenID provider (npm
// oidc-provider under node) approving sign-ins in a headless Chromium, one profile folder per
// account, and `nilvod --embed-signal` requiring sign-in against that provider.
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/netns.hpp"
#include "webd/tests/support/daemon_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::e2e {

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = rng();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// The id of the first incoming offer in a listing of `nilvo --json tag offers`; empty when it
// lists none.
inline std::string incoming_offer_in(const std::string& listing) {
  const auto at = listing.find(R"("id":")");
  if (listing.find(R"("dir":"in")") == std::string::npos || at == std::string::npos) return {};
  return listing.substr(at + 6, listing.find('"', at + 6) - at - 6);
}

using HubEnv = std::map<std::string, std::optional<std::string>>;

// The settings of `nilvod --embed-signal` requiring sign-in against the provider at `issuer`,
// its files below `dir`, its session history and tag service in `pg` when given.
inline HubEnv signed_in_hub_env(const std::filesystem::path& dir, const std::string& issuer,
                                std::optional<std::string> pg) {
  return HubEnv{{"NILVO_CONFIG_ROOT", (dir / "cfg").string()},
                {"NILVO_KEYCHAIN_DIR", (dir / "keys").string()},
                {"HOME", dir.string()},
                {"NILVO_BROWSER_CMD", "none"},
                {"NILVO_REQUIRE_AUTH", "1"},
                {"NILVO_OIDC_ISSUER", issuer},
                {"NILVO_OIDC_JWKS", issuer + "/jwks"},
                {"NILVO_OIDC_AUDIENCE", "urn:nilvo:hub"},
                {"NILVO_WEBD_TOKEN", std::nullopt},
                {"NILVO_PG", std::move(pg)},
                {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// Starts the daemon with `env`; its hub's URL (ws://127.0.0.1:<port>/ws), or empty when it did
// not start (the daemon's lines are then in `failure`).
inline std::string start_signed_in_hub(std::unique_ptr<webd::testing::DaemonProcess>& daemon, const HubEnv& env,
                                       std::string* failure = nullptr) {
  daemon = std::make_unique<webd::testing::DaemonProcess>(
      std::vector<std::string>{"--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr", "127.0.0.1:0"},
      env);
  constexpr std::string_view prefix = "embedded signaling on ";
  auto line = daemon->wait_line(std::string(prefix));
  if (!line) {
    if (failure) *failure = ::testing::PrintToString(daemon->lines());
    daemon.reset();
    return {};
  }
  return line->substr(prefix.size(), line->find(' ', prefix.size()) - prefix.size());
}

// Two accounts: alice ("user-1") and bob ("user-2"), each signing in as themselves.
class SignedInHub : public ::testing::Test {
 protected:
  struct Run {
    int status = -1;
    std::string out, err;
  };

  // The provider's accounts; alice is premium, bob free unless a test says otherwise.
  virtual std::string accounts() const {
    return R"([{"sub":"user-1","username":"alice","password":"alice-pw","email":"alice@example.test","plan":"premium"},)"
           R"({"sub":"user-2","username":"bob","password":"bob-pw","email":"bob@example.test","plan":"free"}])";
  }

  void SetUp() override {
    const std::string tool = NILVO_OIDC_TOOL_DIR;
    if (!std::filesystem::exists(tool + "/node_modules/oidc-provider") ||
        !std::filesystem::exists(tool + "/node_modules/playwright-core"))
      NILVO_SKIP_UNLESS_CI() << "the npm test tools are not installed (scripts/install-deps.sh)";
    if (!std::filesystem::exists("/usr/bin/chromium")) NILVO_SKIP_UNLESS_CI() << "no chromium";
    dir_ = std::filesystem::temp_directory_path() /
           ("nilvo-signed-in-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto provider = testkit::spawn_child({"node", tool + "/provider.mjs"},
                                         {{"OIDC_PORT", "0"}, {"OIDC_ACCESS_TTL", "600"}, {"OIDC_ACCOUNTS", accounts()}});
    ASSERT_TRUE(provider) << provider.error();
    provider_ = std::move(*provider);
    ASSERT_TRUE(wait_until([&] { return provider_->out().find("listening ") != std::string::npos; },
                           std::chrono::seconds(20)))
        << provider_->err();
    const std::string out = provider_->out();
    const auto at = out.find("listening ") + 10;
    issuer_ = out.substr(at, out.find('\n', at) - at);
  }
  void TearDown() override {
    hub_.reset();
    if (provider_) provider_->kill(SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The environment of the programs `who` runs: a profile and keychain folder of its own.
  testkit::EnvList env(const std::string& who) {
    const std::filesystem::path home = dir_ / who;
    std::filesystem::create_directories(home / "config");
    std::filesystem::create_directories(home / "keys");
    const std::string tool = NILVO_OIDC_TOOL_DIR;
    return testkit::EnvList{{"NILVO_CONFIG_ROOT", (home / "config").string()},
                            {"NILVO_KEYCHAIN_DIR", (home / "keys").string()},
                            {"HOME", home.string()},
                            {"NILVO_OIDC_ISSUER", issuer_},
                            {"NILVO_BROWSER_CMD", tool + "/open-url.sh"},
                            {"OIDC_BROWSER_LOG", (dir_ / "browser.log").string()},
                            {"OIDC_USER", who},
                            {"OIDC_PASSWORD", who + "-pw"},
                            {"NILVO_TAG_URL", tag_url_},
                            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  // `nilvo <args>` as `who`.
  Run nilvo(const std::string& who, std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(120),
            const testkit::EnvList& extra = {}) {
    args.insert(args.begin(), NILVO_BIN);
    auto e = env(who);
    e.insert(e.end(), extra.begin(), extra.end());
    auto child = testkit::spawn_child(args, e);
    if (!child) return Run{-1, "", child.error()};
    auto status = (*child)->wait(limit);
    if (!status) (*child)->kill(SIGKILL);
    return Run{status.value_or(-1), (*child)->out(), (*child)->err()};
  }

  void login(const std::string& who) {
    auto r = nilvo(who, {"login"});
    ASSERT_EQ(r.status, 0) << r.err << read_file(dir_ / "browser.log");
  }

  // `nilvod --embed-signal` requiring sign-in, with its session history, tag service and hosted
  // storage accounting in `pg` and its objects in a folder; `extra` adds or removes settings.
  void start_hub(const std::string& pg, HubEnv extra = {}) {
    auto hub_env = signed_in_hub_env(hub_dir_.path, issuer_, pg);
    hub_env["NILVO_CLOUD_DIR"] = objects_dir().string();
    // premium: 400 MiB stored, 10 GiB each way a month.
    hub_env["NILVO_CLOUD_LIMITS"] = R"({"premium":[419430400,10737418240,10737418240]})";
    for (auto& [k, v] : extra) hub_env[k] = v;
    std::string failure;
    hub_url_ = start_signed_in_hub(hub_, hub_env, &failure);
    ASSERT_TRUE(hub_) << failure;
    const std::string host_port = hub_url_.substr(5, hub_url_.find('/', 5) - 5);  // after "ws://"
    http_base_ = "http://" + host_port;
    tag_url_ = http_base_ + "/tag";
    storage_url_ = http_base_ + "/storage";
  }

  std::filesystem::path objects_dir() const { return hub_dir_.path / "objects"; }

  // curl's status line and headers (-D) and body (into `body`) of `url`, with `extra` arguments.
  struct Curl {
    int status = -1;
    std::string headers, body;
  };
  Curl curl(const std::string& url, std::vector<std::string> extra = {}, std::filesystem::path body = {}) {
    const std::filesystem::path head = dir_ / "curl.head";
    if (body.empty()) {
      body = dir_ / "curl.body";
      std::filesystem::remove(body);
    }
    std::vector<std::string> args{"curl", "-s", "--max-time", "30", "-D", head.string(), "-o", body.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    auto child = testkit::spawn_child(args, {});
    if (!child) return {};
    const int status = (*child)->wait(std::chrono::seconds(40)).value_or(-1);
    return Curl{status, read_file(head), read_file(body)};
  }

  std::filesystem::path dir_;
  std::unique_ptr<testkit::Child> provider_;
  std::string issuer_;
  webd::testing::TempDir hub_dir_;
  std::unique_ptr<webd::testing::DaemonProcess> hub_;
  std::string hub_url_, http_base_, tag_url_, storage_url_;
};

}  // namespace nilvo::e2e
