// One daemon per profile, whatever address each start asks for, and each daemon's staged drops
// its own: a second start on a profile leaves the first one's token file and staged files alone,
// and so does a daemon of another profile that shares the runtime folder; only what a daemon
// that has ended left behind is cleared.
#include "webd/tests/support/daemon_process.hpp"

#include "core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::Env;
using testing::TempDir;

// A started daemon's port, token and CSRF token, from its lines.
struct Started : testing::DaemonEntry {
  std::string csrf;
};

Started started(DaemonProcess& d) {
  Started s{testing::wait_entry(d), {}};
  if (s.port != 0) s.csrf = testing::csrf_of(s.port, s.token);
  return s;
}

// The staged file's path from an upload's reply.
fs::path staged_path(const testing::HttpAnswer& reply) {
  const auto j = nlohmann::json::parse(reply.body, nullptr, false);
  if (j.is_discarded() || !j.contains("items")) return {};
  return j["items"][0]["path"].get<std::string>();
}

TEST(DaemonInstance, ASecondStartOnOneProfileLeavesTheFirstAlone) {
  TempDir t;
  DaemonProcess first({"--addr", "127.0.0.1:0", "--no-open"}, testing::isolated_env(t));
  const auto a = started(first);
  ASSERT_NE(a.port, 0) << ::testing::PrintToString(first.lines());
  const auto upload = testing::upload_drop(a.port, a.token, a.csrf, "kept.bin", "staged bytes");
  ASSERT_EQ(upload.status, 200) << upload.body;
  const fs::path staged = staged_path(upload);
  ASSERT_TRUE(fs::exists(staged));
  const fs::path token_file = t.path / "cfg" / "webd-token";

  // Another address, a word it does not know, --no-open: it says where the first one is and
  // where its token is (never the token), and ends with 0.
  const std::string first_at = "nilvod: already running at http://127.0.0.1:" + std::to_string(a.port) +
                               "/ (the token of its entry point is in " + token_file.string() + ")";
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"--addr", "127.0.0.1:0", "--no-open"}},
               {{"--bogus", "--addr", "127.0.0.1:" + std::to_string(a.port), "--no-open"}}};
  for (const auto& c : cases) {
    DaemonProcess second(c.args, testing::isolated_env(t));
    EXPECT_EQ(second.wait_exit(), 0);
    const auto lines = second.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), first_at);
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("nilvo web UI on")) << "it never served: " << l;
  }
  // One that would open the browser opens it on the first one's page file (never on the URL),
  // which the first removes once the browser has come.
  {
    const fs::path opened = t.path / "opened", recorder = t.path / "browser.sh";
    testing::write_recorder_script(recorder, opened);
    Env env = testing::isolated_env(t);
    env["NILVO_BROWSER_CMD"] = recorder.string();
    DaemonProcess second({"--addr", "127.0.0.1:0", "--open"}, env);
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.lines().back(), first_at + " \u2014 opening the browser");
    const fs::path page = testing::user_temp_in(t.path / "run") / ("nilvod-" + std::to_string(first.pid()) + "-open.html");
    for (int i = 0; i < 500 && !fs::exists(opened); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(*core::read_file_text(opened), "1\nfile://" + page.string() + "\n");
    EXPECT_NE(core::read_file_text(page)->find("url=" + a.entry + "\""), std::string::npos);
    EXPECT_EQ(testing::http_get(a.port, "/?token=" + a.token).first, 303);
    for (int i = 0; i < 200 && fs::exists(page); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(page));
  }
  EXPECT_EQ(*core::read_file_text(token_file), a.token);
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_EQ(testing::http_get(a.port, "/api/defaults", {{"x-nilvo-token", a.token}}).first, 200);
  // The staged file is still one the first daemon may host: its picked-path guard passes it (the
  // answer is about the basket, which does not exist).
  const auto added = testing::http_ask(
      a.port, boost::beast::http::verb::post, "/api/host/add",
      {{"x-nilvo-token", a.token}, {"x-nilvo-csrf", a.csrf}, {"content-type", "application/json"}},
      nlohmann::json{{"transferId", "none"}, {"paths", {staged.string()}}}.dump());
  EXPECT_NE(added.status, 403) << added.body;
  EXPECT_EQ(added.body.find("not chosen via the file picker"), std::string::npos) << added.body;

  // Once the first has ended, a start on the profile is the daemon again.
  first.send_signal(SIGKILL);
  first.wait_exit();
  DaemonProcess third({"--addr", "127.0.0.1:0", "--no-open"}, testing::isolated_env(t));
  const auto c = started(third);
  EXPECT_NE(c.port, 0) << ::testing::PrintToString(third.lines());
  EXPECT_NE(c.token, a.token);
}

TEST(DaemonInstance, ProfilesThatShareARuntimeFolderKeepTheirOwnStagedFiles) {
  TempDir one, two;
  auto env_of = [&](const TempDir& t) {
    Env env = testing::isolated_env(t);
    env["XDG_RUNTIME_DIR"] = (one.path / "run").string();  // one runtime folder for both users
    return env;
  };
  DaemonProcess a({"--addr", "127.0.0.1:0", "--no-open"}, env_of(one));
  const auto sa = started(a);
  ASSERT_NE(sa.port, 0) << ::testing::PrintToString(a.lines());
  const fs::path staged_a = staged_path(testing::upload_drop(sa.port, sa.token, sa.csrf, "a.bin", "from a"));
  ASSERT_TRUE(fs::exists(staged_a));

  DaemonProcess b({"--addr", "127.0.0.1:0", "--no-open"}, env_of(two));
  const auto sb = started(b);
  ASSERT_NE(sb.port, 0) << ::testing::PrintToString(b.lines());
  EXPECT_TRUE(fs::exists(staged_a)) << "another profile's start clears nothing of a's";
  const fs::path staged_b = staged_path(testing::upload_drop(sb.port, sb.token, sb.csrf, "b.bin", "from b"));
  ASSERT_TRUE(fs::exists(staged_b));
  EXPECT_NE(staged_a.parent_path().parent_path(), staged_b.parent_path().parent_path()) << "a folder each";
  EXPECT_EQ(*core::read_file_text(one.path / "cfg" / "webd-token"), sa.token);
  EXPECT_EQ(*core::read_file_text(two.path / "cfg" / "webd-token"), sb.token);

  // a ends without a word; the next start (of either profile) clears what a left, not b's.
  a.send_signal(SIGKILL);
  a.wait_exit();
  DaemonProcess again({"--addr", "127.0.0.1:0", "--no-open"}, env_of(one));
  ASSERT_NE(started(again).port, 0);
  EXPECT_FALSE(fs::exists(staged_a.parent_path().parent_path())) << "the ended daemon's folder";
  EXPECT_TRUE(fs::exists(staged_b));
  EXPECT_EQ(testing::http_get(sb.port, "/api/defaults", {{"x-nilvo-token", sb.token}}).first, 200);
}

// A daemon of another profile on the address asked for: the probe finds it; the browser, when
// opened, gets its interface URL only (this profile's token file says nothing of that daemon).
TEST(DaemonInstance, ADaemonOfAnotherProfileOnTheAddress) {
  TempDir one, two;
  DaemonProcess a({"--addr", "127.0.0.1:0", "--no-open"}, testing::isolated_env(one));
  const auto sa = started(a);
  ASSERT_NE(sa.port, 0) << ::testing::PrintToString(a.lines());
  fs::create_directories(two.path / "cfg");
  ASSERT_TRUE(core::write_file_atomic(two.path / "cfg" / "webd-token", std::string(64, 'e')));
  const fs::path opened = two.path / "opened", recorder = two.path / "browser.sh";
  testing::write_recorder_script(recorder, opened);
  Env env = testing::isolated_env(two);
  env["NILVO_BROWSER_CMD"] = recorder.string();
  const std::string ui = "http://127.0.0.1:" + std::to_string(sa.port) + "/";
  DaemonProcess b({"--addr", "127.0.0.1:" + std::to_string(sa.port)}, env);
  EXPECT_EQ(b.wait_exit(), 0);
  EXPECT_EQ(b.lines().back(), "nilvod: already running at " + ui + " \u2014 opening the browser");
  for (int i = 0; i < 500 && !fs::exists(opened); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*core::read_file_text(opened), "1\n" + ui + "\n");
}

}  // namespace
}  // namespace nilvo::webd
