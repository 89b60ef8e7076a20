// The long-running machine tools over a real socket: the service speed test's job (against
// local stand-ins of a hub), the hardware benchmark's job and the firewall exception (nft and
// pkexec shimmed on PATH).
#include "webd/machine/bench_routes.hpp"
#include "webd/machine/firewall_routes.hpp"
#include "webd/machine/speedtest_routes.hpp"

#include "core/atomic_file.hpp"
#include "net/http_server.hpp"
#include "settings/app_settings.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "webd/tests/support/stub_hub.hpp"
#include "agent/base/listen_port.hpp"
#include "tests/testkit/netns.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace nilvo::webd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = net::http;
using namespace std::chrono_literals;
using testing::LiveDaemon;

using testing::Bodies;
using testing::StubHub;

// Asks `target` every 50 ms until `done` accepts the body or the limit passes. The last body is
// returned in both cases, so a caller has to check it again to tell success from a timeout. `done`
// is called at least once and may itself act, as the repeated start further down does.
template <class Pred>
nlohmann::json poll(const LiveDaemon& d, const std::string& target, Pred done, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto body = nlohmann::json::parse(d.get(target).body);
    if (done(body) || std::chrono::steady_clock::now() > end) return body;
    std::this_thread::sleep_for(50ms);
  }
}

TEST(SpeedtestRoutes, ParametersFromTheRequest) {
  // Takes the text through the strict parser and StStartReq::read before speedtest_params, so that
  // each case starts from JSON as a browser would send it.
  auto params = [](const std::string& body) {
    auto node = core::parse_json_strict(body);
    EXPECT_TRUE(node);
    auto req = StStartReq::read(*node);
    EXPECT_TRUE(req) << body;
    return speedtest_params(*req);
  };
  auto plain = params("{}");
  EXPECT_EQ(plain.server, kDefaultSpeedtestServer);
  EXPECT_FALSE(plain.https);
  EXPECT_EQ(plain.streams, 8u);
  EXPECT_EQ(plain.secs, 10u);
  EXPECT_FALSE(plain.multiconnect);
  // A zero counts as a given value and is raised to 1; it does not select the default of 8 streams
  // or 10 seconds. At the other end 40 streams become 16 and 300 seconds become 20.
  EXPECT_EQ(params(R"({"streams":0,"secs":0})").streams, 1u);
  EXPECT_EQ(params(R"({"streams":40,"secs":300})").streams, 16u);
  EXPECT_EQ(params(R"({"streams":40,"secs":300})").secs, 20u);
  EXPECT_EQ(params(R"({"secs":0})").secs, 1u);
  // Only the two exact spellings select HTTPS. Mixed case and unknown names give plain HTTP
  // without an error.
  for (const char* t : {"https", "HTTPS"}) EXPECT_TRUE(params(std::string(R"({"transport":")") + t + "\"}").https) << t;
  for (const char* t : {"Https", "tcp", "", "quic"}) EXPECT_FALSE(params(std::string(R"({"transport":")") + t + "\"}").https) << t;
  // Spaces matter only for deciding whether the server is blank; a server that is not blank keeps
  // the spaces around it.
  EXPECT_EQ(params(R"({"server":"   "})").server, kDefaultSpeedtestServer);
  EXPECT_EQ(params(R"({"server":" http://x "})").server, " http://x ");
  const std::string ifaces = R"("interfaces":["eth0","10.0.0.5","2001:db8::5","10.0.0.5 "])";
  auto bonded = params("{\"multiconnect\":true," + ifaces + "}");
  ASSERT_EQ(bonded.interfaces.size(), 2u);
  EXPECT_EQ(bonded.interfaces[1].to_string(), "2001:db8::5");
  EXPECT_TRUE(params("{\"multiconnect\":false," + ifaces + "}").interfaces.empty());
}

// The hub in use is offered first, said to be this daemon's own when it runs it, with what it was
// found to serve; it is the default of a start without a server only when it serves a speed
// test. The service's own server is not offered twice.
TEST(SpeedtestRoutes, TheHubInUseFirst) {
  struct Case {
    std::string hub;
    bool own;
    std::optional<bool> serves;
    std::size_t count;
    std::string default_server;
    // The whole object is compared, so members left out count as well: `own` and `hub` appear only
    // when true, and `serves` only when it is known. A known false is still written, which keeps
    // "does not serve" apart from "not known yet".
    nlohmann::json first;
  } cases[] = {
      {"ws://127.0.0.1:4567/ws", true, true, 2, "http://127.0.0.1:4567",
       {{"name", "127.0.0.1:4567"}, {"url", "http://127.0.0.1:4567"}, {"own", true}, {"hub", true}, {"serves", true}}},
      {"ws://127.0.0.1:4567/ws", true, false, 2, std::string(kDefaultSpeedtestServer),
       {{"name", "127.0.0.1:4567"}, {"url", "http://127.0.0.1:4567"}, {"own", true}, {"hub", true}, {"serves", false}}},
      {"wss://hub.example:8443/ws", false, true, 2, "https://hub.example:8443",
       {{"name", "hub.example:8443"}, {"url", "https://hub.example:8443"}, {"hub", true}, {"serves", true}}},
      {"wss://hub.example:8443/ws", false, std::nullopt, 2, std::string(kDefaultSpeedtestServer),
       {{"name", "hub.example:8443"}, {"url", "https://hub.example:8443"}, {"hub", true}}},
      {"wss://hub.nilvo.app/ws", false, true, 1, std::string(kDefaultSpeedtestServer),
       {{"name", std::string(kDefaultSpeedtestServerName)}, {"url", std::string(kDefaultSpeedtestServer)}}},
      {"", false, std::nullopt, 1, std::string(kDefaultSpeedtestServer),
       {{"name", std::string(kDefaultSpeedtestServerName)}, {"url", std::string(kDefaultSpeedtestServer)}}},
  };
  for (const auto& c : cases) {
    const auto servers = speedtest_servers(c.hub, c.own, c.serves);
    EXPECT_EQ(servers.size(), c.count) << c.hub;
    // The service's server closes the list in every row; where the count is 1 it is the first
    // entry too.
    EXPECT_EQ(servers.back().url, kDefaultSpeedtestServer) << c.hub;
    EXPECT_EQ(default_speedtest_server(servers), c.default_server) << c.hub;
    // The job is fresh and holds no run: the server and the run number in the reply come from the
    // arguments alone.
    speedtest::SpeedtestJob job;
    auto s = speedtest_status_json(job, servers, "http://127.0.0.1:4567", 3);
    EXPECT_EQ(s.at("knownServers")[0], c.first) << c.hub;
    EXPECT_EQ(s.at("runServer"), "http://127.0.0.1:4567");
    EXPECT_EQ(s.at("run"), 3);
  }
  // An empty request takes the default handed in, not the built-in one.
  EXPECT_EQ(speedtest_params(StStartReq{}, "http://127.0.0.1:4567").server, "http://127.0.0.1:4567");
}

TEST(SpeedtestRoutes, OneRunAtATimeAndItsOutcome) {
  // Without a signalling URL there is no hub to offer, so knownServers holds the service's entry
  // alone.
  LiveDaemon d([](WebdState& s) { s.signal_url.clear(); });
  // Both sides are parsed, so the order of keys is free, but an extra or missing member fails the
  // comparison.
  auto fresh = nlohmann::json::parse(d.get("/api/st/status").body);
  EXPECT_EQ(fresh, nlohmann::json::parse(std::string(R"({"stage":"idle","liveBps":0.0,"serverName":"","pingMs":null,
      "downBps":null,"upBps":null,"links":[],"error":null,"history":[],"runServer":"","run":0,
      "knownServers":[{"name":")") + std::string(kDefaultSpeedtestServerName) + R"(","url":")" +
                                           std::string(kDefaultSpeedtestServer) + R"("}]})"));

  // Refusals: the body first, then the CSRF check.
  EXPECT_EQ(d.post("/api/st/start", R"({"secs":-1})", false).status, 422);
  EXPECT_EQ(d.post("/api/st/start", R"({"streams":1.5})").status, 422);
  auto no_csrf = d.post("/api/st/start", "{}", false);
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(no_csrf.body, "bad csrf");
  EXPECT_EQ(d.post("/api/st/cancel", "{}", false).body, "bad csrf");
  EXPECT_EQ(d.post("/api/st/cancel", "{}").status, 200) << "a cancel with no run";

  {
    // The hanging request keeps the job occupied, which makes the 409 below certain and not a
    // matter of timing. The stub has to outlive the run, so the block ends only after the failure
    // was seen.
    StubHub silent(Bodies{}, true);  // the information request hangs until its time limit
    auto started = d.post("/api/st/start", R"({"server":")" + silent.url() + R"("})");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, "");
    auto again = d.post("/api/st/start", "{}");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "a speedtest is already running");
    // The stage has already left "idle" when the start's reply arrives, so a page that asks at
    // once sees the new run.
    EXPECT_EQ(nlohmann::json::parse(d.get("/api/st/status").body).at("stage"), "connecting");
    // The default limit of poll has to stay longer than the time limit of the information request,
    // since only that ends this run.
    auto failed = poll(d, "/api/st/status", [](const nlohmann::json& s) { return s.at("stage") == "failed"; });
    EXPECT_EQ(failed.at("stage"), "failed");
    // The prefix names the step that failed; the text after it depends on the transport and is
    // left open.
    EXPECT_TRUE(failed.at("error").get<std::string>().starts_with("speedtest-info: ")) << failed;
  }

  StubHub no_service(Bodies{{"/storage/speedtest-info", R"({"enabled":false})"}});
  // The run clears a cancel that came before it.
  EXPECT_EQ(d.post("/api/st/cancel", "{}").status, 200);
  // The predicate posts the start itself and so repeats it until it is accepted; a 409 from a run
  // that is still ending only costs another round.
  poll(d, "/api/st/status", [&](const nlohmann::json&) { return d.post("/api/st/start", R"({"server":")" + no_service.url() + "/\"}").status == 200; });
  // The stage still read "failed" from the run before until a start was accepted, so this wait
  // means something only after the 200 above.
  auto done = poll(d, "/api/st/status", [](const nlohmann::json& s) { return s.at("stage") == "failed"; });
  EXPECT_EQ(done.at("error"), "this server has no speedtest service");
  // Two runs have ended by now, but failed ones leave no entry.
  EXPECT_EQ(done.at("history"), nlohmann::json::array());
  // A server that reports itself disabled gets the information request and nothing more.
  EXPECT_EQ(no_service.requests(), 1);
}

TEST(SpeedtestRoutes, StatusOfASuccessfulRunAndTheHistoryBound) {
  speedtest::SpeedtestJob job;
  // Fills the history as successful runs would, newest at the front, with the bound applied after
  // each push. Of the reports 0 to 104, the five oldest drop out, leaving "hub 104" at index 0 and
  // "hub 5" at index 99.
  for (int i = 0; i < 105; ++i) {
    speedtest::SpeedtestReport r;
    r.server_name = "hub " + std::to_string(i);
    r.https = i % 2 == 0;
    r.streams = 8;
    r.secs = 10;
    r.down_bps = std::nan("");
    r.up_bps = 2e8;
    r.links = {{"10.0.0.5", 1e8, 2e8}};
    r.when_ms = 1700000000000u + static_cast<std::uint64_t>(i);
    r.my_ip = "203.0.113.7";
    job.history.push_front(r);
    if (job.history.size() > kSpeedtestHistoryCap) job.history.pop_back();
  }
  // The reply is written out and parsed again so that the checks see what a browser receives. JSON
  // has no NaN, so the unfinished figure has to arrive as null.
  auto s = nlohmann::json::parse(net::json_reply(http::status::ok, speedtest_status_json(job)).body());
  ASSERT_EQ(s.at("history").size(), kSpeedtestHistoryCap);
  const auto& newest = s.at("history")[0];
  EXPECT_EQ(newest.at("serverName"), "hub 104");
  // Report 104 is even, so the loop gave it HTTPS.
  EXPECT_EQ(newest.at("transport"), "HTTPS");
  EXPECT_TRUE(newest.at("downBps").is_null()) << "a figure that is not finite";
  EXPECT_EQ(newest.at("links")[0].at("label"), "10.0.0.5");
  EXPECT_EQ(newest.at("myIp"), "203.0.113.7");
  // An unknown location is a null member and not a missing one; at() would throw if it were left
  // out.
  EXPECT_TRUE(newest.at("myGeo").is_null());
  EXPECT_EQ(s.at("history")[99].at("serverName"), "hub 5");
}

// Points the profile and the machine-wide defaults into a private folder, so that settings written
// by a test never touch those of the user. The variables hold for the whole process and are
// cleared before the folder goes.
class ProfileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::make_private_temp_dir(fs::temp_directory_path(), "webd-tools-");
    ASSERT_TRUE(made);
    tmp_ = *made;
    ::setenv("NILVO_CONFIG_ROOT", (tmp_ / "root").c_str(), 1);
    ::setenv("NILVO_MACHINE_DEFAULTS_DIR", (tmp_ / "machine").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("NILVO_MACHINE_DEFAULTS_DIR");
    fs::remove_all(tmp_);
  }
  fs::path tmp_;
};

using BenchRoutes = ProfileFixture;

TEST_F(BenchRoutes, StartCancelAndTheStoredReport) {
  // No out_dir is stored yet, so the benchmark falls back to this folder, which is deliberately
  // never created.
  LiveDaemon d([&](WebdState& s) { s.download_dir = (tmp_ / "missing").string(); });
  EXPECT_EQ(d.get("/api/bench/status").body, R"({"error":null,"report":null,"running":false,"stage":""})");
  EXPECT_EQ(d.post("/api/bench/start", "{}", false).body, "bad csrf");
  EXPECT_EQ(d.post("/api/bench/cancel", "{}", false).body, "bad csrf");

  // The default folder does not exist: the disk stage fails at once.
  EXPECT_EQ(d.post("/api/bench/start", "{}").status, 200);
  // The stage keeps its last value after the run ends and so tells where it failed.
  auto failed = poll(d, "/api/bench/status", [](const nlohmann::json& s) { return !s.at("running").get<bool>(); });
  EXPECT_EQ(failed.at("stage"), "disk");
  EXPECT_TRUE(failed.at("error").get<std::string>().starts_with("create " + (tmp_ / "missing").string())) << failed;

  // out_dir wins when not blank; a cancel ends the run without an error.
  fs::create_directories(tmp_ / "out");
  settings::AppSettings stored;
  stored.out_dir = (tmp_ / "out").string();
  // The settings change on disk while the daemon runs, and the next start has to pick them up
  // without a restart.
  ASSERT_TRUE(settings::write_settings(stored));
  EXPECT_EQ(d.post("/api/bench/start", "{}").status, 200);
  // This counts on the first benchmark still running, which it can only do now that its folder
  // exists.
  auto second = d.post("/api/bench/start", "{}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "a benchmark is already running");
  EXPECT_EQ(nlohmann::json::parse(d.get("/api/bench/status").body).at("error"), nullptr) << "cleared by the start";
  EXPECT_EQ(d.post("/api/bench/cancel", "{}").status, 200);
  auto cancelled = poll(d, "/api/bench/status", [](const nlohmann::json& s) { return !s.at("running").get<bool>(); });
  // A cancelled run ends with neither an error nor a report, unlike the failed one above.
  EXPECT_EQ(cancelled.at("error"), nullptr) << cancelled;
  EXPECT_EQ(cancelled.at("report"), nullptr);
  EXPECT_TRUE(fs::is_empty(tmp_ / "out")) << "the scratch file is gone";

  // A report stored by any program shows, with its derived values.
  stored.hw_bench = nlohmann::json::parse(R"({"when_ms":5,"mib":1024,"dir":"/d","disk":{"write_bps":2e9,
      "read_bps":3e9,"write_head_bps":2e9,"write_tail_bps":1.5e9,"rand_read_bps":1,"rand_read_iops":2,
      "rand_write_bps":3,"rand_write_iops":4},"hash_bps":4e9,"crypto_bps":1.5e9})");
  ASSERT_TRUE(settings::write_settings(stored));
  // The report is read from the stored settings, not from the job, so writing them is enough for
  // it to show.
  auto shown = nlohmann::json::parse(d.get("/api/bench/status").body).at("report");
  EXPECT_EQ(shown.at("whenMs"), 5);
  // The droop is the share of write speed lost from head to tail: 1 - 1.5e9 / 2e9 = 0.25.
  EXPECT_EQ(shown.at("disk").at("writeDroop"), 0.25);
  // Crypto at 1.5e9 is slower than the 3e9 read, the 2e9 write and the 4e9 hash, so both
  // directions end up at 1.5e9.
  EXPECT_EQ(shown.at("sendCeilingBps"), 1.5e9);
  EXPECT_EQ(shown.at("recvCeilingBps"), 1.5e9);
  // A figure that the stored report lacks shows as null, while the head and tail rates are used
  // for the droop and not passed on.
  EXPECT_EQ(shown.at("cryptoChachaBps"), nullptr);
  EXPECT_FALSE(shown.at("disk").contains("writeHeadBps"));
  // The same rule as for the speed test's server: blank falls back to the second argument,
  // anything else is kept with its spaces.
  EXPECT_EQ(bench_folder(std::string(" /x "), "/d"), " /x ");
  EXPECT_EQ(bench_folder(std::string("  "), "/d"), "/d");
}

using FirewallRoutes = ProfileFixture;

// The daemon's exception through the firewall the machine runs, here nftables in a network
// namespace of the test's own whose input policy is drop (root only): the start-up check finds
// it on and the exception missing and adds nothing; POST add puts the daemon's accept rules into
// the dropping chain and its peer-facing sockets take the exception's port; POST remove takes
// both away. The body runs again inside the namespace as a child of this test (the daemon's
// blocking pool and every program it starts live there, never in the machine's own namespace).
TEST_F(FirewallRoutes, CheckAddAndRemoveThroughTheMachinesNftables) {
  // This variable tells the two roles apart. Without it the test builds the namespace and starts
  // itself again there; with it, the code after the block runs as the child.
  constexpr const char* kRole = "NILVO_TEST_FIREWALL_CHILD";
  if (std::getenv(kRole) == nullptr) {
    NILVO_SKIP_WITHOUT_NETNS();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for nftables";
    testkit::Topology topo;
    auto ns = topo.add_namespace("fwd");
    ASSERT_TRUE(ns.has_value()) << ns.error();
    // The policy drops whatever no rule accepts. The loopback rule is needed by the test itself,
    // whose requests to its daemon would otherwise be dropped as well.
    ASSERT_TRUE(topo.exec(*ns, {"nft", "add table inet filter; "
                                       "add chain inet filter input { type filter hook input priority 0; policy drop; }; "
                                       "add rule inet filter input iif lo accept; "
                                       "add rule inet filter input ct state established,related accept"}));
    // The name has to match this test's suite and name exactly, so renaming the test means
    // changing it here and in the output check below.
    auto child = testkit::run_self_in(*ns, "FirewallRoutes.CheckAddAndRemoveThroughTheMachinesNftables", {{kRole, "1"}});
    ASSERT_TRUE(child.has_value()) << child.error();
    auto status = (*child)->wait(120s);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, 0) << (*child)->out() << (*child)->err();
    // An exit status of 0 is not enough: a child that skipped the test or matched none would also
    // return it. The OK line proves that the body ran.
    EXPECT_NE((*child)->out().find("[       OK ] FirewallRoutes.CheckAddAndRemove"), std::string::npos) << (*child)->out();
    // Looks from outside after the child has ended, for anything that still carries the name, not
    // just for tagged rules.
    auto listed = testkit::run_command({"ip", "netns", "exec", *ns, "nft", "list", "ruleset"});
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->out.find("nilvo"), std::string::npos) << "removed whole:\n" << listed->out;
    return;
  }
  // Counts only the rules tagged for this executable. The daemon runs inside the test process, so
  // /proc/self/exe gives the path its tag is made from.
  auto rules = [] {
    auto listed = platform::run_capture({"nft", "-j", "list", "ruleset"});
    EXPECT_TRUE(listed.has_value());
    auto view = platform::read_nft_ruleset(listed ? listed->out : "", platform::exception_tag(fs::read_symlink("/proc/self/exe").string()));
    EXPECT_TRUE(view.has_value());
    return view ? view->tagged.size() : 0u;
  };
  LiveDaemon d;
  EXPECT_EQ(d.get("/api/firewall").body, R"({"busy":false,"checked":false,"enabled":false,"message":null,"rulePresent":false})");
  // Runs the start-up check to its end before going on, so the next reply can be compared without
  // polling.
  d.rt().block_on(firewall_rule_thread(d.state().firewall));
  EXPECT_EQ(d.get("/api/firewall").body, R"({"busy":false,"checked":true,"enabled":true,"message":null,"rulePresent":false})");
  EXPECT_EQ(rules(), 0u) << "nothing is added unasked";
  // Port 0 means that no fixed port is set; it changes only together with the exception.
  EXPECT_EQ(agent::peer_listen_port(), 0);

  auto refused = d.post("/api/firewall/add", "{}", false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "missing or invalid CSRF token");
  auto busy_done = [](const nlohmann::json& s) { return !s.at("busy").get<bool>(); };
  // The 200 says only that the work has begun. The outcome is in the status once `busy` has
  // dropped, hence the poll.
  EXPECT_EQ(d.post("/api/firewall/add", "{}").status, 200);
  auto added = poll(d, "/api/firewall", busy_done);
  EXPECT_EQ(added.at("message"), "Firewall exception added.");
  EXPECT_EQ(added.at("rulePresent"), true);
  EXPECT_EQ(rules(), 2u) << "the peer port and LAN discovery, in the chain that drops";
  EXPECT_EQ(agent::peer_listen_port(), agent::kDaemonPeerPort);

  // A daemon started while the exception is there finds it and listens on its port.
  agent::set_peer_listen_port(0);
  LiveDaemon again;
  again.rt().block_on(firewall_rule_thread(again.state().firewall));
  EXPECT_EQ(nlohmann::json::parse(again.get("/api/firewall").body).at("rulePresent"), true);
  EXPECT_EQ(agent::peer_listen_port(), agent::kDaemonPeerPort);

  // Goes to the first daemon while the second is still alive; both share the executable and so the
  // tag.
  EXPECT_EQ(d.post("/api/firewall/remove", "{}").status, 200);
  auto removed = poll(d, "/api/firewall", busy_done);
  EXPECT_EQ(removed.at("message"), "Firewall exception removed.");
  EXPECT_EQ(removed.at("rulePresent"), false);
  EXPECT_EQ(rules(), 0u);
  EXPECT_EQ(agent::peer_listen_port(), 0);
}

// A machine whose firewall drops nothing (a namespace without a ruleset) offers nothing to
// manage: the change says so.
TEST(FirewallOff, AnAddWithoutADroppingFirewallSaysSo) {
  NILVO_SKIP_WITHOUT_NETNS();
  testkit::Topology topo;
  auto ns = topo.add_namespace("fwoff");
  ASSERT_TRUE(ns.has_value()) << ns.error();
  FirewallState state(daemon_exception_ports());
  // The task is called directly here, without the route, so the test sets the flag itself and then
  // expects the task to clear it on failure too.
  state.busy = true;
  ASSERT_TRUE(testkit::in_netns(*ns, [&] { firewall_add_task(state); }).has_value());
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.message, "Could not add firewall exception: no firewall that drops connections was found on this system");
}

// These functions only build or read text, so the Windows forms can be checked on any platform.
TEST(FirewallTexts, WindowsFormsAndNetshReading) {
  // PowerShell expects base64 over UTF-16LE. The text gives the units 0061, 00E9 and the surrogate
  // pair D83D DE00, eight bytes in all, and so twelve characters with one "=".
  EXPECT_EQ(platform::encode_powershell_command("a\xC3\xA9\xF0\x9F\x98\x80"), "YQDpAD3YAN4=");
  EXPECT_EQ(platform::encode_powershell_command(""), "");
  EXPECT_EQ(platform::encode_powershell_command("\xFF"), "/f8=") << "an invalid byte is U+FFFD";
  // The apostrophe in the path is there to test quoting: inside a single-quoted PowerShell string
  // it has to be doubled, or the string would end early.
  const std::string script = platform::firewall_rule_script("C:\\O'Neil\\nilvod.exe");
  // Only this program's "nilvo" rules are removed first (another program's of that name stay).
  EXPECT_TRUE(script.starts_with(
      "$ErrorActionPreference='Stop';Get-NetFirewallRule -DisplayName 'nilvo' -ErrorAction SilentlyContinue | "
      "Where-Object { ($_ | Get-NetFirewallApplicationFilter).Program -eq 'C:\\O''Neil\\nilvod.exe' } | "
      "Remove-NetFirewallRule -ErrorAction SilentlyContinue;foreach($d in 'Inbound','Outbound')"));
  // The add script opens with this same removal, so adding twice replaces the rules and does not
  // pile them up.
  EXPECT_EQ(platform::firewall_remove_script("C:\\O'Neil\\nilvod.exe"),
            "$ErrorActionPreference='Stop';Get-NetFirewallRule -DisplayName 'nilvo' -ErrorAction SilentlyContinue | "
            "Where-Object { ($_ | Get-NetFirewallApplicationFilter).Program -eq 'C:\\O''Neil\\nilvod.exe' } | "
            "Remove-NetFirewallRule -ErrorAction SilentlyContinue");
  EXPECT_NE(script.find("-Program 'C:\\O''Neil\\nilvod.exe' -Protocol $p -Action Allow -Profile Any | Out-Null}}"),
            std::string::npos);
  // The inner script travels encoded, which spares it a second round of quoting: "x" is the bytes
  // 78 00, or "eAA=". If the elevated start throws, for instance because the prompt was declined,
  // the catch turns that into exit code 1.
  const std::string outer = platform::elevated_powershell_command("C:\\Win'dows\\powershell.exe", "x");
  EXPECT_EQ(outer, "try { Start-Process 'C:\\Win''dows\\powershell.exe' -Verb RunAs -Wait -WindowStyle Hidden "
                   "-ArgumentList '-NoProfile','-NonInteractive','-EncodedCommand','eAA=' } catch { exit 1 }");
  // What counts is "state" followed by "on", whatever the case and with or without space between,
  // so "STATEON" matches. An "on" without "state" before it does not.
  struct Case {
    const char* out;
    bool on;
  } cases[] = {{"Domain Profile Settings:\r\nState                                 ON\r\n", true},
               {"State OFF\nState   off\n", false},
               {"   state on  \n", true},
               {"STATEON", true},
               {"on\n", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(platform::netsh_firewall_on(c.out), c.on) << c.out;
  // Paths are compared without regard to case but in full, so a program of the same name in
  // another folder does not match.
  EXPECT_TRUE(platform::netsh_rule_names_program("Program: C:\\APPS\\NILVOD.EXE\r\n", "c:\\apps\\nilvod.exe"));
  EXPECT_FALSE(platform::netsh_rule_names_program("Program: C:\\old\\nilvod.exe\r\n", "c:\\apps\\nilvod.exe"));
}

}  // namespace
}  // namespace nilvo::webd
