// `nilvo speedtest` against a real `nilvod --embed-signal` whose TLS-over-TCP speed-test plane
// listens on loopback: the information endpoint, the measurement and the result lines, and the
// refusals when the hub's daily budget is spent; both planes across an emulated wide-area link.

#include "agent/fec/tests/support/wan_link.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/regex.hpp"
#include "webd/tests/support/daemon_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using webd::testing::DaemonProcess;
using webd::testing::TempDir;

constexpr std::string_view kHubPrefix = "embedded signaling on ws://";

std::map<std::string, std::optional<std::string>> hub_env(const TempDir& t, const std::string& budget) {
  return {{"NILVO_CONFIG_ROOT", (t.path / "hubcfg").string()},
          {"HOME", (t.path / "home").string()},
          {"TMPDIR", t.path.string()},
          {"NILVO_BROWSER_CMD", "none"},
          {"NILVO_PG", std::nullopt},
          {"NILVO_REQUIRE_AUTH", std::nullopt},
          {"NILVO_WORKER_THREADS", "4"},
          {"NILVO_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"},
          {"NILVO_SPEEDTEST_NAME", "  loopback hub  "},
          {"NILVO_SPEEDTEST_LOCATION", "Test Lab"},
          {"NILVO_SPEEDTEST_DAILY_BYTES", budget}};
}

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CliRun run_nilvo(const TempDir& t, const std::string& args) {
  const auto out = t.path / "out.txt";
  const auto err = t.path / "err.txt";
  const std::string cmd = "env -u NILVO_SPEEDTEST_URL HOME=" + (t.path / "home").string() +
                          " NILVO_CONFIG_ROOT=" + (t.path / "clicfg").string() +
                          // the public-address lookup stays on loopback (nothing listens there)
                          " NILVO_PUBLIC_IP_URL=http://127.0.0.1:9 TMPDIR=" + t.path.string() +
                          " NILVO_WORKER_THREADS=4 timeout 60 " NILVO_BIN " " + args + " >" + out.string() + " 2>" +
                          err.string();
  const int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

std::string hub_base(DaemonProcess& d) {
  auto line = d.wait_line("embedded signaling on ");
  if (!line) return "";
  const auto at = line->find("ws://");
  const auto end = line->find("/ws", at + 5);
  return "http://" + line->substr(at + 5, end - at - 5);
}

std::string curl(const TempDir& t, const std::string& url) {
  const auto out = t.path / "info.json";
  const std::string cmd = "curl -s --max-time 10 " + url + " >" + out.string();
  if (std::system(cmd.c_str()) != 0) return "";
  return slurp(out);
}

TEST(SpeedtestCli, MeasuresTheTcpPlaneOfTheEmbeddedHub) {
  TempDir t;
  DaemonProcess d({"--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr", "127.0.0.1:0"},
                  hub_env(t, ""));
  const std::string base = hub_base(d);
  ASSERT_FALSE(base.empty()) << ::testing::PrintToString(d.lines());
  auto listening = d.wait_line("nilvo-signal: speedtest TCP listener on 127.0.0.1:");
  ASSERT_TRUE(listening) << ::testing::PrintToString(d.lines());

  // The information endpoint: every member, in name order, the TCP plane only.
  const auto info = nlohmann::ordered_json::parse(curl(t, base + "/storage/speedtest-info"), nullptr, false);
  ASSERT_TRUE(info.is_object()) << info;
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpnTcp", "certSha256", "clientCity", "clientCountry", "clientIp",
                                            "enabled", "maxSecs", "maxStreams", "name", "quic", "quicAlt",
                                            "serverLocation", "tcp", "tcpAlt", "tcpAltSni"}));
  EXPECT_EQ(info["alpnTcp"], "nilvo-st/1");
  EXPECT_EQ(info["name"], "loopback hub");
  EXPECT_EQ(info["clientIp"], "127.0.0.1");
  EXPECT_TRUE(info["quic"].is_null());
  EXPECT_EQ(info["certSha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(listening->find(info["tcp"].get<std::string>()) != std::string::npos) << *listening;

  const CliRun r = run_nilvo(t, "speedtest --server " + base + "/// --transport TCP --streams 3 --secs 1");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string shape(
      "Server:    loopback hub\n"
      "Transport: HTTPS × 3 streams, 1 s each way\n"
      "Ping:      [0-9]+\\.[0-9] ms\n"
      "Download:  [0-9.]+ (KB|MB|GB)/s\n"
      "Upload:    [0-9.]+ (KB|MB|GB)/s\n");
  EXPECT_TRUE(testkit::regex_matches(r.out, shape)) << r.out;
  // The live line is blanked before the result.
  EXPECT_TRUE(r.err.ends_with("\r" + std::string(60, ' ') + "\r")) << r.err;

  // The QUIC plane is not offered by this hub: the run says so.
  const CliRun quic = run_nilvo(t, "speedtest --server " + base + " --secs 1");
  EXPECT_EQ(quic.code, 1);
  EXPECT_NE(quic.err.find("server does not offer a QUIC speedtest plane"), std::string::npos) << quic.err;
  // The ws:// form that --signal takes names the same hub.
  const CliRun ws = run_nilvo(t, "speedtest --server ws://" + base.substr(7) + "/ws --transport https --streams 1 --secs 1");
  EXPECT_EQ(ws.code, 0) << ws.out << ws.err;
  EXPECT_TRUE(ws.out.starts_with("Server:    loopback hub\n")) << ws.out;
  const CliRun bad = run_nilvo(t, "speedtest --server " + base + " --transport udp");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("--transport must be quic or https (got 'udp')"), std::string::npos) << bad.err;
}

TEST(SpeedtestCli, ASpentDailyBudgetRefusesTheTest) {
  TempDir t;
  DaemonProcess d({"--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr", "127.0.0.1:0"},
                  hub_env(t, "1000"));
  const std::string base = hub_base(d);
  ASSERT_FALSE(base.empty()) << ::testing::PrintToString(d.lines());
  ASSERT_TRUE(d.wait_line("nilvo-signal: speedtest TCP listener on "));
  // The first download passes the 0-byte check and spends the budget at once.
  const CliRun first = run_nilvo(t, "speedtest --server " + base + " --transport https --streams 1 --secs 1");
  EXPECT_EQ(first.code, 1) << first.out << first.err;
  EXPECT_NE(first.err.find("server refused: speedtest daily budget spent"), std::string::npos) << first.err;
  const CliRun again = run_nilvo(t, "speedtest --server " + base + " --transport https --streams 1 --secs 1");
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("server refused: speedtest daily budget spent"), std::string::npos) << again.err;
}

// The hub's storage QUIC endpoint carries the QUIC plane: advertised by the information
// endpoint with the same pin as the TCP plane, measured by `nilvo speedtest` by default.
TEST(SpeedtestCli, MeasuresTheQuicPlaneOfTheEmbeddedHub) {
  TempDir t;
  auto env = hub_env(t, "");
  env["NILVO_CLOUD_QUIC_ADDR"] = " 127.0.0.1:0 ";
  DaemonProcess d({"--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr", "127.0.0.1:0"}, env);
  const std::string base = hub_base(d);
  ASSERT_FALSE(base.empty()) << ::testing::PrintToString(d.lines());
  auto enabled = d.wait_line("nilvo-signal: cloud QUIC upload ENABLED on 127.0.0.1:");
  ASSERT_TRUE(enabled) << ::testing::PrintToString(d.lines());
  ASSERT_TRUE(d.wait_line("nilvo-signal: speedtest TCP listener on "));

  const auto info = nlohmann::ordered_json::parse(curl(t, base + "/storage/speedtest-info"), nullptr, false);
  ASSERT_TRUE(info.is_object()) << info;
  ASSERT_TRUE(info["quic"].is_string()) << info;
  const std::string quic = info["quic"].get<std::string>();
  const std::string cert = info["certSha256"].get<std::string>();
  // "... ENABLED on <addr> (advertise <addr>, cert <16 hex digits>)"
  EXPECT_EQ(*enabled, "nilvo-signal: cloud QUIC upload ENABLED on " + quic + " (advertise " + quic + ", cert " +
                          cert.substr(0, 16) + ")");

  const CliRun r = run_nilvo(t, "speedtest --server " + base + " --secs 1");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string shape(
      "Server:    loopback hub\n"
      "Transport: QUIC × 1 streams, 1 s each way\n"
      "Ping:      [0-9]+\\.[0-9] ms\n"
      "Download:  [0-9.]+ (KB|MB|GB)/s\n"
      "Upload:    [0-9.]+ (KB|MB|GB)/s\n");
  EXPECT_TRUE(testkit::regex_matches(r.out, shape)) << r.out;
  // Its result is plain text only: with --json it prints the same lines.
  const CliRun json = run_nilvo(t, "--json speedtest --server " + base + " --transport quic --secs 1");
  EXPECT_EQ(json.code, 0) << json.out << json.err;
  EXPECT_TRUE(testkit::regex_matches(json.out, shape)) << json.out;
}

// Across an emulated wide-area link (10 ms each way), without loss and with 1% loss: the hub
// in one namespace, the client in the other, both planes measured and reported.
TEST(SpeedtestCli, BothPlanesAcrossAWideAreaLinkWithAndWithoutLoss) {
  if (auto why = agent::test::wan_unavailable()) NILVO_SKIP_UNLESS_CI() << *why;
  if (auto why = agent::test::wan_tool_broken()) FAIL() << *why;
  for (const double loss : {0.0, 0.01}) {
    SCOPED_TRACE("loss " + std::to_string(loss));
    auto path = agent::test::WanPath::up({.delay_ms = 10, .loss = loss, .rate_mbit = 200, .queue_ms = 50});
    ASSERT_TRUE(path) << path.error();
    TempDir t;
    const std::string a = agent::test::WanPath::kAddrA;
    testkit::EnvList env;
    for (auto& [k, v] : hub_env(t, "")) {
      if (v) env.emplace_back(k, *v);
    }
    env.emplace_back("NILVO_SPEEDTEST_TCP_ADDR", a + ":7301");
    env.emplace_back("NILVO_CLOUD_QUIC_ADDR", a + ":7302");
    env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    auto hub = testkit::spawn_child({"ip", "netns", "exec", (*path)->ns_a(), NILVOD_PATH, "--embed-signal", "--no-open",
                                     "--addr", "127.0.0.1:0", "--signal-addr", a + ":7300"},
                                    env);
    ASSERT_TRUE(hub) << hub.error();
    const auto started = std::chrono::steady_clock::now();
    while ((*hub)->err().find("nilvo-signal: cloud QUIC upload ENABLED") == std::string::npos &&
           (*hub)->out().find("nilvo-signal: cloud QUIC upload ENABLED") == std::string::npos &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const std::string transport : {"quic", "https"}) {
      auto run = testkit::spawn_child(
          {"ip", "netns", "exec", (*path)->ns_b(), NILVO_BIN, "speedtest", "--server", "http://" + a + ":7300",
           "--transport", transport, "--secs", "2", "--streams", "4"},
          {{"HOME", (t.path / "home").string()},
           {"NILVO_CONFIG_ROOT", (t.path / "clicfg").string()},
           {"NILVO_PUBLIC_IP_URL", "http://127.0.0.1:9"},
           {"ASAN_OPTIONS", "detect_leaks=0"}});
      ASSERT_TRUE(run) << run.error();
      const int code = (*run)->wait(std::chrono::seconds(90)).value_or(-1);
      const std::string out = (*run)->out();
      ASSERT_EQ(code, 0) << transport << ": " << out << (*run)->err() << (*hub)->err();
      const std::string shape(std::string("Server:    loopback hub\n") +
                             (transport == "quic" ? "Transport: QUIC × 1 streams, 2 s each way\n"
                                                  : "Transport: HTTPS × 4 streams, 2 s each way\n") +
                             "Ping:      [0-9]+\\.[0-9] ms\n"
                             "Download:  [0-9.]+ (KB|MB)/s\n"
                             "Upload:    [0-9.]+ (KB|MB)/s\n");
      EXPECT_TRUE(testkit::regex_matches(out, shape)) << transport << ": " << out;
      // The round trip reflects the link (20 ms; the emulator keeps time to a few ms).
      const auto ping = out.find("Ping:      ");
      ASSERT_NE(ping, std::string::npos);
      EXPECT_GE(std::stod(out.substr(ping + 11)), 15.0) << out;
    }
    (*hub)->kill(SIGTERM);
    (void)(*hub)->wait(std::chrono::seconds(10));
  }
}

// The first matched group of `pattern` in `text` (empty when it does not match).
std::string first_group(const std::string& text, const std::string& pattern) {
  return testkit::regex_group(text, pattern).value_or(std::string());
}

// Bytes received ("rx") or sent ("tx") on interface `ifname` of namespace `ns` (0 when
// unreadable).
std::uint64_t link_bytes(const std::string& ns, const std::string& ifname, const char* way = "rx") {
  auto r = testkit::run_command({"ip", "-n", ns, "-j", "-s", "link", "show", ifname});
  if (!r || r->status != 0) return 0;
  const auto j = nlohmann::json::parse(r->out, nullptr, false);
  if (!j.is_array() || j.empty()) return 0;
  return j[0]["stats64"][way]["bytes"].get<std::uint64_t>();
}

// The interface probe: with two local interfaces named by --interface, the run pins one
// connection set to each (SO_BINDTODEVICE and its address), reports a link line for each, and
// the hub's side of both links sees the traffic, on both planes (TLS over TCP: one connection
// per stream; QUIC: one UDP socket and connection per interface). Client and hub in namespaces
// of their own, joined by two veth pairs (a: eth0 10.4.1.1, eth1 10.4.2.1; b: eth0 10.4.1.2,
// eth1 10.4.2.2); the hub's address is reached over eth1 through 10.4.2.2, so an unpinned
// socket would carry everything over eth1.
TEST(SpeedtestCli, MultiConnectPinsOneLinkPerInterface) {
  NILVO_SKIP_WITHOUT_NETNS();
  auto made = testkit::make_multilink_topology();
  ASSERT_TRUE(made) << made.error();
  auto& t = *made;
  ASSERT_TRUE(t.topo.exec(t.a, {"ip", "route", "add", "10.4.1.2/32", "via", "10.4.2.2", "dev", "eth1"}));
  TempDir dir;
  testkit::EnvList hub_vars;
  for (const auto& [k, v] : hub_env(dir, "")) {
    if (v) hub_vars.emplace_back(k, *v);
  }
  const std::string b0 = testkit::MultiLinkTopology::kB0;
  hub_vars.emplace_back("NILVO_SPEEDTEST_TCP_ADDR", b0 + ":0");
  hub_vars.emplace_back("NILVO_CLOUD_QUIC_ADDR", b0 + ":0");
  hub_vars.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  auto hub = t.topo.start(t.b, {NILVOD_PATH, "--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr",
                                b0 + ":0"},
                          hub_vars);
  ASSERT_TRUE(hub) << hub.error();
  std::string port, tcp, quic;
  for (int i = 0; i < 200 && (port.empty() || tcp.empty() || quic.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string err = (*hub)->err();
    port = first_group(err, "embedded signaling on ws://10\\.4\\.1\\.2:([0-9]+)/ws");
    tcp = first_group(err, "speedtest TCP listener on (10\\.4\\.1\\.2:[0-9]+)");
    quic = first_group(err, "cloud QUIC upload ENABLED on (10\\.4\\.1\\.2:[0-9]+)");
  }
  ASSERT_FALSE(port.empty() || tcp.empty() || quic.empty()) << (*hub)->err();

  for (const std::string transport : {"https", "quic"}) {
    SCOPED_TRACE(transport);
    const auto rx0 = link_bytes(t.b, "eth0"), rx1 = link_bytes(t.b, "eth1");
    const auto tx0 = link_bytes(t.b, "eth0", "tx"), tx1 = link_bytes(t.b, "eth1", "tx");
    auto client = testkit::run_in(
        t.a,
        {NILVO_BIN, "speedtest", "--server", "http://" + b0 + ":" + port, "--transport", transport, "--secs", "1",
         "--interface", testkit::MultiLinkTopology::kA0, "--interface", testkit::MultiLinkTopology::kA1},
        {{"HOME", (dir.path / "home").string()}, {"NILVO_CONFIG_ROOT", (dir.path / "clicfg").string()},
         {"NILVO_PUBLIC_IP_URL", "http://127.0.0.1:9"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_TRUE(client) << client.error();
    const auto status = (*client)->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << status.error();
    const std::string out = (*client)->out();
    ASSERT_EQ(*status, 0) << out << (*client)->err();
    EXPECT_NE(out.find("(multiconnect)"), std::string::npos) << out;
    // The QUIC plane runs one stream per dialled interface.
    if (transport == "quic") {
      EXPECT_NE(out.find("Transport: QUIC × 2 streams"), std::string::npos) << out;
    }
    EXPECT_TRUE(testkit::regex_found(out, "\n  link eth0 +↓ [0-9.]+ (KB|MB|GB)/s   ↑ [0-9.]+ (KB|MB|GB)/s\n"))
        << out;
    EXPECT_TRUE(testkit::regex_found(out, "\n  link eth1 +↓ [0-9.]+ (KB|MB|GB)/s   ↑ [0-9.]+ (KB|MB|GB)/s\n"))
        << out;
    // Both links carried the upload and the download: at least 64 KiB each way on each side
    // of the hub.
    EXPECT_GT(link_bytes(t.b, "eth0") - rx0, 64u * 1024) << out;
    EXPECT_GT(link_bytes(t.b, "eth1") - rx1, 64u * 1024) << out;
    EXPECT_GT(link_bytes(t.b, "eth0", "tx") - tx0, 64u * 1024) << out;
    EXPECT_GT(link_bytes(t.b, "eth1", "tx") - tx1, 64u * 1024) << out;
  }
}

}  // namespace
}  // namespace nilvo::e2e
