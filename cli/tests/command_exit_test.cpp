// The real program: exit statuses and the lines of commands that end before any network use
// (usage errors, help, commands whose services are not in this build, diagnostics).
#include "auth/token_store.hpp"
#include "cli/tests/support/program.hpp"
#include "settings/app_settings.hpp"
#include "tests/testkit/lock_wait.hpp"
#include "tests/testkit/netns.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <expected>
#include <utility>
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

  // The program started with its output in "<name>.out" and "<name>.err"; -1 when it could not be.
  pid_t start(std::vector<std::string> args, const std::string& name = "run", std::vector<std::string> more_env = {}) {
    std::vector<std::string> env{"NILVO_CONFIG_ROOT=" + (dir_ / "config").string(),
                                 "NILVO_KEYCHAIN_DIR=" + (dir_ / "keys").string(), "HOME=" + dir_.string(),
                                 "PATH=/usr/bin:/bin"};
    for (auto& e : more_env) env.push_back(std::move(e));
    return nilvo::cli::test_support::spawn_program(NILVO_BIN, std::move(args), env, dir_ / (name + ".out"),
                                                   dir_ / (name + ".err"));
  }
  Outcome finish(pid_t pid, const std::string& name = "run") {
    Outcome o;
    if (pid == -1) return o;
    o.status = nilvo::cli::test_support::wait_program(pid, std::chrono::seconds(60));
    o.out = slurp(dir_ / (name + ".out"));
    o.err = slurp(dir_ / (name + ".err"));
    return o;
  }
  Outcome run(std::vector<std::string> args) { return finish(start(std::move(args))); }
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
      // The --signal of `cloud` stands before its subcommand, not after it.
      {{"cloud", "--signal", "ws://127.0.0.1:9/ws", "ls"}, 1, "", "nilvo: error: not signed in"},
      {{"cloud", "ls", "--signal", "ws://127.0.0.1:9/ws"}, 2, "", "--signal"},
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
      {{"speedtest", "--server", "http://127.0.0.1:9", "--transport", "https"}, 1, "", "nilvo: error: speedtest-info: "},
      // What the test clamps is said before it runs.
      {{"speedtest", "--server", "http://127.0.0.1:9", "--transport", "https", "--secs", "30"}, 1, "",
       "note: --secs 30 is outside 1 to 20: the test runs 20 s each way\n"},
      {{"speedtest", "--server", "http://127.0.0.1:9", "--transport", "https", "--streams", "0"}, 1, "",
       "note: --streams 0 is outside 1 to 16: the test runs 1 stream(s)\n"},
      // --json on a command without JSON lines of its own: its plain output, and on failure
      // the error event beside the error line.
      {{"--json", "s3", "ls"}, 0, "(no integrations \u2014 add one with `nilvo s3 add`)\n", ""},
      {{"s3", "autotune", "x", "--json"}, 1,
       R"("event":"error","kind":)", "nilvo: error: no integration named 'x' (see `nilvo s3 ls`)\n"},
      {{"--json", "config", "get", "transport"}, 1, R"("message":"'transport' is not set")", ""},
      {{"diagnostics", "status"}, 0, "Recording: on\nStored: 0 record(s) in 0 file(s), 0 bytes\n", ""},
      {{"diagnostics", "status", "--json"}, 0, R"({"buffered":0,"bytes":0,"enabled":true,"event":"diagnostics",)", ""},
      {{"diagnostics", "clear", "--yes"}, 0, "", "This permanently deletes 0 local diagnostic record(s) (0 bytes)\n"},
      {{"diagnostics", "clear", "--confirm", "--json"}, 0, R"({"event":"diagnostics_cleared","removed":0})", ""},
      // (last: it saves an integration) The provider as typed; the bucket before any secret prompt; without --secret and
      // NILVO_S3_SECRET the prompt, whose closed input gives an empty secret.
      {{"s3", "add", "--name", "p", "--provider", "Amazon-S3"}, 1, "",
       "nilvo: error: unknown provider 'Amazon-S3' (see `nilvo s3 providers`)\n"},
      {{"s3", "add", "--name", "p", "--provider", "amazon-s3", "--bucket", "  "}, 1, "",
       "nilvo: error: --bucket is required for this provider\n"},
      {{"s3", "add", "--name", " p ", "--provider", "amazon-s3", "--bucket", "b"}, 0, "Saved integration ' p ' (s3-",
       "Secret access key: "},
      {{"s3", "providers"}, 0, "box                    Box                          Other  (planned)\n", ""},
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

// Two namespaces of the test's own joined by a veth pair, eth0 on each: 10.9.<net>.2 in the
// first, 10.9.<net>.3 in the second.
std::expected<std::pair<std::string, std::string>, std::string> linked_namespaces(nilvo::testkit::Topology& t,
                                                                                  int net) {
  auto a = t.add_namespace("lna");
  if (!a) return std::unexpected(a.error());
  auto b = t.add_namespace("lnb");
  if (!b) return std::unexpected(b.error());
  const std::string subnet = "10.9." + std::to_string(net) + ".";
  if (auto linked = t.add_veth({*a, "eth0", subnet + "2/24"}, {*b, "eth0", subnet + "3/24"}); !linked)
    return std::unexpected(linked.error());
  return std::pair{*a, *b};
}

// `nilvo interfaces` in namespaces of its own: the enumeration lists the addresses in the
// preferred state only (an IPv6 address in duplicate-address detection or deprecated is left
// out) and leaves out fe80::/16, while the rest of fe80::/10 is listed as link-local.
TEST(InterfacesCommand, ListsPreferredAddressesOnly) {
  NILVO_SKIP_WITHOUT_NETNS();
  nilvo::testkit::Topology t;
  auto pair = linked_namespaces(t, 0);
  ASSERT_TRUE(pair) << pair.error();
  const auto a = &pair->first;
  const std::vector<std::vector<std::string>> addresses = {
      {"febf::1/64", "nodad"}, {"fe80::99/64", "nodad"}, {"fd00::6/64", "nodad"},
      {"fd00::5/64", "nodad", "preferred_lft", "0"}};  // the last one deprecated
  for (const auto& extra : addresses) {
    std::vector<std::string> argv{"ip", "-6", "addr", "add", extra[0], "dev", "eth0"};
    argv.insert(argv.end(), extra.begin() + 1, extra.end());
    ASSERT_TRUE(t.exec(*a, argv)) << extra[0];
  }
  auto run = nilvo::testkit::run_in(*a, {NILVO_BIN, "interfaces"});
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ((*run)->wait(std::chrono::seconds(60)).value_or(-1), 0) << (*run)->err();
  const std::string out = (*run)->out();
  for (const char* listed : {"10.9.0.2 ", "fd00::6 ", "febf::1 "}) EXPECT_NE(out.find(listed), std::string::npos) << listed << "\n" << out;
  for (const char* left_out : {"fe80::", "fd00::5 "}) EXPECT_EQ(out.find(left_out), std::string::npos) << left_out << "\n" << out;
  const auto febf = out.find("febf::1 ");
  if (febf != std::string::npos) {
    EXPECT_NE(out.substr(febf, out.find('\n', febf) - febf).find("(loopback/link-local)"), std::string::npos) << out;
  }
}

// egress-check and speed-check against a plain HTTP host on port 80 of a namespace of its own:
// the echo host's first non-blank body line as the terminal may show it (escaped), an answer
// without a body, and a download cut at --mb. One interface: no verdict, no aggregate.
TEST_F(CommandExit, NetChecksProbeAnHttpHostFromTheInterface) {
  NILVO_SKIP_WITHOUT_NETNS();
  nilvo::testkit::Topology t;
  auto pair = linked_namespaces(t, 7);
  ASSERT_TRUE(pair) << pair.error();
  const auto a = &pair->first;
  const auto b = &pair->second;
  auto listening = nilvo::testkit::in_netns(*b, [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
  });
  ASSERT_TRUE(listening && *listening >= 0);
  const int listener = *listening;
  // One answer per connection, in the order the runs below connect.
  const std::vector<std::string> answers = {
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n \r\n\x1b]0;owned\x07" "198.51.100.7\xff \r\nsecond\r\n",
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n",
      "HTTP/1.0 200 OK\r\n\r\n" + std::string(3 << 20, 'x'),
  };
  std::vector<std::string> requests;
  std::thread server([&] {
    for (const auto& answer : answers) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      requests.push_back(req);
      for (std::size_t off = 0; off < answer.size();) {
        const ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  });
  const nilvo::testkit::EnvList env{{"NILVO_CONFIG_ROOT", (dir_ / "config").string()},
                                    {"NILVO_KEYCHAIN_DIR", (dir_ / "keys").string()},
                                    {"HOME", dir_.string()},
                                    {"ASAN_OPTIONS", "detect_leaks=0"}};
  auto nilvo_in_a = [&](std::vector<std::string> args) {
    args.insert(args.begin(), NILVO_BIN);
    Outcome o;
    auto run = nilvo::testkit::run_in(*a, args, env);
    if (!run) return o;
    o.status = (*run)->wait(std::chrono::seconds(60)).value_or(-1);
    o.out = (*run)->out();
    o.err = (*run)->err();
    return o;
  };
  const std::string label = "  10.9.7.2 [eth0]               ";  // the label in 30 columns
  const std::vector<std::string> egress{"egress-check", "--interface", "10.9.7.2", "--host", "10.9.7.3"};
  const Outcome echoed = nilvo_in_a(egress);
  EXPECT_EQ(echoed.status, 0) << echoed.err;
  EXPECT_EQ(echoed.out, label + " -> \\u{1b}]0;owned\\u{7}198.51.100.7\xEF\xBF\xBD\n");
  EXPECT_EQ(echoed.err, "egress check via http://10.9.7.3 (10.9.7.3:80):\n");
  const Outcome empty = nilvo_in_a(egress);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, label + " -> ERROR: empty response body\n");

  const Outcome pulled = nilvo_in_a({"speed-check", "--interface", "10.9.7.2", "--host", "10.9.7.3", "--path",
                                     "/blob", "--mb", "1"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_TRUE(std::regex_match(pulled.out, std::regex("  10\\.9\\.7\\.2 \\[eth0\\] +[0-9]+\\.[0-9] Mbit/s   \\(1\\.[01] MB in [0-9]+\\.[0-9]s\\)\n")))
      << pulled.out;
  EXPECT_EQ(pulled.err, "speed check: pulling up to 1 MB/link from http://10.9.7.3/blob (10.9.7.3:80) over 1 "
                        "interface(s) concurrently\xE2\x80\xA6\n");
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET / HTTP/1.0\r\nHost: 10.9.7.3\r\nUser-Agent: nilvo-egress-check\r\n\r\n");
  EXPECT_EQ(requests[2], "GET /blob HTTP/1.0\r\nHost: 10.9.7.3\r\n\r\n");
}

// whoami shows the account as the account service named it, escaped for the terminal.
TEST_F(CommandExit, WhoamiShowsTheStoredAccountEscaped) {
  nilvo::auth::Stored s;
  s.refresh_token = "r";
  s.subject = "sub-1";
  s.username = "ann\x1b[2J";
  s.email = "ann@example.test";
  s.plan = "Premium ";
  s.issuer = "http://127.0.0.1:1";
  s.client_id = "nilvo-native";
  {
    std::ofstream f(dir_ / "keys" / "nilvo.auth@tokens", std::ios::binary);
    f << nilvo::auth::write_stored(s);
  }
  fs::permissions(dir_ / "keys", fs::perms::owner_all, fs::perm_options::replace);
  Outcome o = run({"whoami"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "ann\\u{1b}[2J <ann@example.test>\nplan: premium (max file size: unlimited)\n") << o.err;
}

// `nilvo benchmark hardware` run to its end on a real disk: each stage on standard error, the
// report on standard output (or with --json the record, indented), the clamped size in
// both, and the record kept as the baseline in the settings file.
TEST_F(CommandExit, HardwareBenchmarkReportsAndKeepsTheBaseline) {
  fs::create_directories(dir_ / "disk");
  Outcome plain = run({"benchmark", "hardware", "--mb", "10", "--path", (dir_ / "disk").string()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(plain.err.starts_with("Hardware benchmark: 64 MiB per stage, unbuffered I/O in " +
                                    (dir_ / "disk").string() + "\n"))
      << plain.err;
  for (const char* stage : {"\n  disk sequential (write, then read back)\xE2\x80\xA6 ", " read\n  disk random 64K\xC3\x97" "4\xE2\x80\xA6 read ",
                            "\n  BLAKE3 manifest/verify pass\xE2\x80\xA6 ", "\n  wire crypto (AES-256-GCM AEAD)\xE2\x80\xA6 ",
                            "\n  wire crypto (ChaCha20-Poly1305 AEAD)\xE2\x80\xA6 ",
                            "\nbaseline saved for the GUI's Hardware card (a GUI running right now may overwrite it)\n"})
    EXPECT_NE(plain.err.find(stage), std::string::npos) << stage << "\n" << plain.err;
  EXPECT_EQ(plain.err.find("loopback"), std::string::npos) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("\nsend ceiling     \xE2\x89\x88 ")) << plain.out;
  for (const char* line : {"\nreceive ceiling  \xE2\x89\x88 ", "\ncrypto ceiling   \xE2\x89\x88 ", "\ncipher auto      \xE2\x86\x92 "})
    EXPECT_NE(plain.out.find(line), std::string::npos) << line << "\n" << plain.out;
  EXPECT_TRUE(plain.out.ends_with("A transfer runs at the slowest stage: compare these with `nilvo speedtest`.\n"))
      << plain.out;
  const auto stored = nlohmann::json::parse(slurp(dir_ / "config" / "gui_settings.json"), nullptr, false);
  ASSERT_TRUE(stored.is_object() && stored.contains("hw_bench")) << stored.dump();
  EXPECT_EQ(stored["hw_bench"]["mib"], 64);
  EXPECT_EQ(stored["hw_bench"]["dir"], (dir_ / "disk").string());
  EXPECT_FALSE(stored["hw_bench"].contains("loopback_bps")) << stored.dump();
  EXPECT_GT(stored["hw_bench"]["disk"]["write_bps"].get<double>(), 0);
  // Nothing of the scratch file is left.
  EXPECT_TRUE(fs::is_empty(dir_ / "disk"));

  Outcome json = run({"--json", "benchmark", "hardware", "--mb", "64", "--path", (dir_ / "disk").string(), "--loopback"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.err.find("\n  loopback QUIC diagnostic\xE2\x80\xA6 "), std::string::npos) << json.err;
  // The record alone on standard output, indented, from when_ms to crypto_chacha_bps.
  EXPECT_TRUE(json.out.starts_with("{\n  \"when_ms\": ")) << json.out;
  EXPECT_TRUE(json.out.ends_with("\n}\n")) << json.out;
  const auto record = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << json.out;
  EXPECT_FALSE(record.contains("event")) << json.out;
  EXPECT_EQ(record["mib"], 64);
  EXPECT_TRUE(record.contains("loopback_bps") && record.contains("crypto_chacha_bps")) << json.out;
  EXPECT_LT(json.out.find("\"loopback_bps\""), json.out.find("\"crypto_chacha_bps\"")) << json.out;
  // Standard error is a file here: no line of it is redrawn or erased.
  EXPECT_EQ(json.err.find('\r'), std::string::npos) << json.err;
}

TEST_F(CommandExit, ConfigEditsTheSettingsFile) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole standard output
    std::string err;  // the whole standard error
  };
  const Step steps[] = {
      // Read by the tag transfers alone, and said so.
      {{"config", "set", "relay", "yes"}, 0, "relay=yes\n",
       "nilvo: note: relay is read by nilvo's tag transfers only (tag send, tag offers accept, tag listen); send, "
       "recv and batch take --relay, --no-relay-fallback and --force-turn\n"},
      {{"config", "set", "theme", "dark"}, 0, "theme=dark\n",
       "nilvo: note: theme is the look of the desktop app and the web page; nilvo does not read it\n"},
      // A value the command would refuse or clamp, refused with the range it takes.
      {{"config", "set", "speedtest_streams", "99"}, 1, "",
       "nilvo: error: '99' is not a valid speedtest_streams \xE2\x80\x94 expected a whole number from 1 to 16\n"},
      {{"config", "set", "speedtest_secs", "0"}, 1, "",
       "nilvo: error: '0' is not a valid speedtest_secs \xE2\x80\x94 expected a whole number from 1 to 20\n"},
      {{"config", "set", "s3_parallelism", "0"}, 1, "",
       "nilvo: error: '0' is not a valid s3_parallelism \xE2\x80\x94 expected a whole number from 1 to 32\n"},
      {{"config", "set", "speedtest_secs", "20"}, 0, "speedtest_secs=20\n", ""},
      // Kept for the desktop app, whose sends share a code; the command line's never do.
      {{"config", "set", "allow_fanout", "true"}, 0, "allow_fanout=true\n",
       "nilvo: note: allow_fanout is the desktop app's: its sends let several receivers share one code; nilvo send "
       "always takes one receiver per code\n"},
      {{"config", "unset", "allow_fanout"}, 0, "allow_fanout unset\n", ""},
      {{"config", "get", "relay"}, 0, "true\n", ""},
      {{"config", "set", "language", "xx"}, 1, "",
       "nilvo: error: 'xx' is not a valid language — expected one of: auto, en, de, es, fr, it, pl, sv, uk, ru\n"},
      {{"config", "set", "language", "uk"}, 0, "language=uk\n",
       "nilvo: note: language is the desktop app's and the web page's: nilvo prints English\n"},
      {{"config", "unset", "language"}, 0, "language unset\n", ""},
      {{"config", "set", "transport", "QUIC"}, 1, "",
       "nilvo: error: 'QUIC' is not a valid transport — expected one of: auto, quic, https\n"},
      {{"config", "set", "selected_ifaces", "eth0, ,wlan0,"}, 0, "selected_ifaces=eth0, ,wlan0,\n", ""},
      {{"config", "list"}, 0, "relay=true\nselected_ifaces=eth0,wlan0\ntheme=dark\nspeedtest_secs=20\n", ""},
      {{"config", "unset", "relay"}, 0, "relay unset\n", ""},
      {{"config", "get", "relay"}, 1, "", "nilvo: error: 'relay' is not set\n"},
      {{"config", "unset", "theme"}, 0, "theme unset\n", ""},
      {{"config", "path"}, 0, (dir_ / "config" / "gui_settings.json").string() + "\n", ""},
      // The saved hub is every command's default, and `get` says so.
      {{"config", "get", "signal"}, 1, "",
       "nilvo: error: 'signal' is not set: commands that dial a hub use wss://hub.nilvo.app/ws\n"},
      {{"config", "set", "signal", "ws://127.0.0.1:9/ws"}, 0, "signal=ws://127.0.0.1:9/ws\n", ""},
      {{"config", "get", "signal"}, 0, "ws://127.0.0.1:9/ws\n",
       "nilvo: note: send, recv, batch, tag, cloud and speedtest dial this hub unless --signal names another\n"},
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

// A send whose paths give no offer says so and nothing of an offer or a wait: a path that is not
// there, and a folder named "." (no name of its own to send it under), with what to give instead.
TEST_F(CommandExit, ASendWithoutAnOfferClaimsNone) {
  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {(dir_ / "nonexistent").string(),
       "nilvo: error: " + (dir_ / "nonexistent").string() + ": No such file or directory (os error 2)\n"},
      {".", "nilvo: error: .: unusable folder name\nHint: name the folder by a path that ends in its own name "
            "(../NAME, or its full path): its name is the folder the receiver makes\n"},
  };
  for (const auto& c : cases) {
    Outcome o = run({"send", c.path, "--code", "NOOFFERNOWAITCODEQZWKPLMRTVB", "--signal", "ws://127.0.0.1:9/ws"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

// What the user typed or named and the command refuses is no failure a retry mends: with --json
// its error event says "Unknown", not transient, whatever words the refusal holds ("quic" in a
// list of the allowed values, a key list, a typed word or path).
TEST_F(CommandExit, InputRefusalsAreNeverTransient) {
  std::ofstream(dir_ / "queue.json") << R"([{"code":"QUEUEDJOBCODEQZWKPLMRTVBNMXC","files":[")" +
                                            (dir_ / "quic.bin").string() + R"("]}])";
  std::string twelve_words;
  for (int i = 0; i < 12; ++i) twelve_words += i == 0 ? "quic" : " quic";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the start of the event's message
  };
  const Case cases[] = {
      {{"config", "set", "transport", "udp"}, "'udp' is not a valid transport \xE2\x80\x94 expected one of: auto, quic, https"},
      {{"config", "get", "nokey"}, "unknown setting 'nokey'. Valid keys:\n"},
      {{"config", "set", "speedtest_secs", "quic"}, "'quic' is not a whole number"},
      {{"speedtest", "--transport", "quic2"}, "--transport must be quic or https (got 'quic2')"},
      {{"recv", "--code", twelve_words, "--signal", "ws://127.0.0.1:9/ws"}, "--code: not a word of the code list: \"quic\""},
      {{"send", (dir_ / "queue.json").string(), "--web-seed", "quic", "--signal", "ws://127.0.0.1:9/ws"},
       "--web-seed must be NAME=URL, got 'quic'"},
      {{"batch", (dir_ / "queue.json").string(), "--signal", "ws://127.0.0.1:9/ws"}, "job 1: " + (dir_ / "quic.bin").string() + ": "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = run(args);
    EXPECT_EQ(o.status, 1) << c.message << "\n" << o.err;
    const auto event = nlohmann::json::parse(o.out, nullptr, false);
    ASSERT_TRUE(event.is_object()) << c.message << "\nstdout: " << o.out;
    EXPECT_EQ(event["event"], "error");
    EXPECT_EQ(event["kind"], "Unknown") << o.out;
    EXPECT_EQ(event["transient"], false) << o.out;
    EXPECT_TRUE(event["message"].get<std::string>().starts_with(c.message)) << o.out;
  }
}

// A key that is not a setting: the list of valid keys, one a line (the program's own line
// breaks, not escaped as a server's text would be).
TEST_F(CommandExit, UnknownSettingListsTheKeysOneALine) {
  Outcome o = run({"config", "set", "units", "si"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("nilvo: error: unknown setting 'units'. Valid keys:\n  language\n  signal\n  transport\n"))
      << o.err;
  EXPECT_EQ(o.err.find("\\u{a}"), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 43) << o.err;
  EXPECT_TRUE(o.err.ends_with("\n  hw_bench\n")) << o.err;
}

// A worker count the runtime cannot take ends the program at its start with status 101.
TEST_F(CommandExit, AMalformedWorkerCountStopsTheProgram) {
  for (const char* bad : {"many", "0", "-2"}) {
    Outcome o = finish(start({"config", "path"}, "run", {std::string("NILVO_WORKER_THREADS=") + bad}));
    EXPECT_EQ(o.status, 101) << bad << ": " << o.err;
    EXPECT_NE(o.err.find(std::string("starting the runtime failed: NILVO_WORKER_THREADS must be a positive integer, not \"") +
                         bad + "\""),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "");
  }
  Outcome fine = finish(start({"config", "path"}, "run", {"NILVO_WORKER_THREADS= +3 "}));
  EXPECT_EQ(fine.status, 0) << fine.err;
}

// The configuration root is private: one the program makes is 0700, and one made wider before
// (as an earlier version left it) is narrowed to 0700.
TEST_F(CommandExit, ConfigurationRootIsPrivate) {
  const auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  fs::permissions(dir_ / "config", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  Outcome o = run({"config", "set", "relay", "yes"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(mode_of(dir_ / "config"), fs::perms::owner_all);
  fs::remove_all(dir_ / "config");
  o = run({"s3", "ls"});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(fs::is_directory(dir_ / "config"));
  EXPECT_EQ(mode_of(dir_ / "config"), fs::perms::owner_all);
}

// Writers of the settings file at the same time, each changing a key of its own, lose nothing.
// First this process stands in for the daemon: it holds the settings lock through its own
// change while `nilvo config set` runs beside it. Then several programs set keys at once.
TEST_F(CommandExit, ConcurrentSettingsWritersKeepEveryKey) {
  ::setenv("NILVO_CONFIG_ROOT", (dir_ / "config").c_str(), 1);
  struct Restore {
    ~Restore() { ::unsetenv("NILVO_CONFIG_ROOT"); }
  } restore;

  pid_t theme = -1;
  auto updated = nilvo::settings::update_settings([&](nilvo::settings::AppSettings& s) -> std::expected<void, std::string> {
    theme = start({"config", "set", "theme", "dark"}, "theme");
    // Unlocked, the program would read the record before this change is written and finish, and
    // this write would then drop its key.
    EXPECT_TRUE(nilvo::testkit::comes_to_wait_for_a_lock(theme));
    s.speed_units = "mbs";
    return {};
  });
  ASSERT_TRUE(updated) << updated.error();
  Outcome o = finish(theme, "theme");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "theme=dark\n");

  const std::vector<std::pair<std::string, std::string>> keys{
      {"language", "fr"},     {"out_dir", "/srv/in"}, {"cloud_dest_dir", "/c"},       {"s3_dest_dir", "/s"},
      {"web_seed_s3", "seed"}, {"relay", "yes"},      {"multiconnect", "no"},         {"gen_words", "yes"}};
  std::vector<pid_t> pids;
  for (const auto& [key, value] : keys) pids.push_back(start({"config", "set", key, value}, key));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Outcome set = finish(pids[i], keys[i].first);
    EXPECT_EQ(set.status, 0) << keys[i].first << ": " << set.err;
  }
  const Outcome list = run({"config", "list"});
  EXPECT_EQ(list.out,
            "language=fr\nrelay=true\nweb_seed_s3=seed\nmulticonnect=false\ntheme=dark\nspeed_units=mbs\n"
            "gen_words=true\nout_dir=/srv/in\ncloud_dest_dir=/c\ns3_dest_dir=/s\n");
  EXPECT_TRUE(fs::exists(dir_ / "config" / "gui_settings.json.lock"));
}

}  // namespace
