// The real program: exit statuses and the lines of commands that end before any network use
// (usage errors, help, commands whose services are not in this build, diagnostics).
#include "cli/tests/support/program.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nilvo::cli::test_support::slurp;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class CommandExit : public nilvo::cli::test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "keys");
  }

  Outcome run(std::vector<std::string> args) {
    const std::vector<std::string> env{"NILVO_CONFIG_ROOT=" + (dir_ / "config").string(),
                                       "NILVO_KEYCHAIN_DIR=" + (dir_ / "keys").string(),
                                       "HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
    const fs::path out = dir_ / "out", err = dir_ / "err";
    Outcome o;
    const pid_t pid = nilvo::cli::test_support::spawn_program(NILVO_BIN, std::move(args), env, out, err);
    if (pid == -1) return o;
    o.status = nilvo::cli::test_support::wait_program(pid, std::chrono::seconds(60));
    o.out = slurp(out);
    o.err = slurp(err);
    return o;
  }
};

TEST_F(CommandExit, StatusesAndLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected inside standard output
    std::string err;  // expected inside standard error
  };
  const std::string na = " is not available in this build yet\n";
  const Case cases[] = {
      {{"--version"}, 0, "nilvo 0.27.2\n", ""},
      {{}, 2, "", "Usage:"},
      {{"s3"}, 2, "", "Usage:"},
      {{"cloud", "ls", "--signal", "ws://127.0.0.1:9/ws"}, 2, "", "error: "},
      {{"s3", "ls"}, 0, "(no integrations \u2014 add one with `nilvo s3 add`)\n", ""},
      {{"s3", "autotune", "x"}, 1, "", "nilvo: error: no integration named 'x' (see `nilvo s3 ls`)\n"},
      {{"cloud", "--http-mode", "x", "share", "docs", "--dir"}, 1, "",
       "nilvo: error: --http-mode 'x': expected auto, h2-adaptive or http1\n"},
      {{"config", "get", "transport"}, 1, "", "nilvo: error: 'transport' is not set\n"},
      {{"benchmark", "hardware", "--mb", "1", "--path", "/nonexistent/dir"}, 1,
       "", "nilvo: error: create /nonexistent/dir/nilvo-bench-"},
      {{"--yes", "tag", "contacts", "add", "@bob"}, 1, "", "nilvo: error: not signed in \xE2\x80\x94 run `nilvo login` first\n"},
      {{"tag", "contacts", "add", "ab"}, 1, "", "nilvo: error: 'ab' is not a valid @tag (too short)"},
      {{"tag", "send", "@bob", "no-such-file"}, 1, "", "nilvo: error: no-such-file: No such file or directory\n"},
      {{"login", "--device", "--setup-2fa"}, 2, "", "--device excludes --setup-2fa"},
      {{"whoami"}, 0, "Not signed in. Run `nilvo login`.\n",
       "warning: session refresh failed \xE2\x80\x94 transfers via the public signaling server will be rejected.\n"
       "  not signed in \xE2\x80\x94 run `nilvo login`\n"},
      {{"speedtest", "--transport", "UDP"}, 1, "", "nilvo: error: --transport must be quic or https (got 'udp')\n"},
      // A closed loopback port as the server: the information request fails.
      {{"--json", "speedtest", "--server", "http://127.0.0.1:9", "--transport", "https"}, 1,
       R"({"event":"error","kind":"Unknown","message":"speedtest-info: )", "nilvo: error: speedtest-info: "},
      {{"diagnostics", "status"}, 0, "Recording: on\nStored: 0 record(s) in 0 file(s), 0 bytes\n", ""},
      {{"diagnostics", "status", "--json"}, 0, R"({"buffered":0,"bytes":0,"enabled":true,"event":"diagnostics",)", ""},
      {{"diagnostics", "clear", "--yes"}, 0, "", "This permanently deletes 0 local diagnostic record(s) (0 bytes)\n"},
      {{"diagnostics", "clear", "--confirm", "--json"}, 0, R"({"event":"diagnostics_cleared","removed":0})", ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << line << "\n" << o.err;
    EXPECT_NE(o.out.find(c.out), std::string::npos) << line << "\nstdout: " << o.out;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << line << "\nstderr: " << o.err;
  }
}

TEST_F(CommandExit, ConfigEditsTheSettingsFile) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole standard output
    std::string err;  // the whole standard error
  };
  const Step steps[] = {
      {{"config", "set", "relay", "yes"}, 0, "relay=yes\n", ""},
      {{"config", "get", "relay"}, 0, "true\n", ""},
      {{"config", "set", "transport", "QUIC"}, 1, "",
       "nilvo: error: 'QUIC' is not a valid transport — expected one of: auto, quic, https\n"},
      {{"config", "set", "selected_ifaces", "eth0, ,wlan0,"}, 0, "selected_ifaces=eth0, ,wlan0,\n", ""},
      {{"config", "list"}, 0, "relay=true\nselected_ifaces=eth0,wlan0\n", ""},
      {{"config", "unset", "relay"}, 0, "relay unset\n", ""},
      {{"config", "get", "relay"}, 1, "", "nilvo: error: 'relay' is not set\n"},
      {{"config", "unset", "theme"}, 0, "theme unset\n", ""},
      {{"config", "path"}, 0, (dir_ / "config" / "gui_settings.json").string() + "\n", ""},
  };
  for (const auto& s : steps) {
    std::string line;
    for (const auto& a : s.args) line += a + " ";
    Outcome o = run(s.args);
    EXPECT_EQ(o.status, s.status) << line;
    EXPECT_EQ(o.out, s.out) << line;
    EXPECT_EQ(o.err, s.err) << line;
  }
  Outcome all = run({"config", "list", "--all"});
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 42);
  EXPECT_NE(all.out.find("\nselected_ifaces=eth0,wlan0\n"), std::string::npos);
  EXPECT_NE(all.out.find("\nhw_bench=(unset)\n"), std::string::npos);
}

}  // namespace
