// The peer speed test of a running transfer between the desktop client and `nilvo`, in a real
// window under Xvfb: `nilvod --embed-signal` requiring sign-in (PostgreSQL temp cluster, the
// OpenID fixture) with a test GeoIP database is the hub; bob's window and alice's command line
// meet on it. Both directions: the window receives from `nilvo send` and asks for the test, then
// the window hosts, `nilvo recv --pick` joins and the window invites it. Each time the dialog
// ends with the average rate, the ping of the link, and both ends with their addresses and the
// places the hub's /geo gives: the window's own address from its address echo (127.0.0.5,
// Berlin), the command line's (which reports none) as the QUIC link's remote address, placed by
// the test database wherever the host's loopback traffic appears to come from.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/signed_in_window.hpp"
#include "tests/testkit/geo_db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::testing::GuiRun;
using gui::testing::item_of;
using nlohmann::json;

bool fitted(const json& frame) { return frame["window"][0] == 1280 && frame["window"][1] == 940; }
bool has_dialog(const json& frame, const std::string& title) {
  for (const auto& d : frame["dialogs"]) {
    if (d == title) return true;
  }
  return false;
}
// The text of the label right of the row name `name` in the dialog's grid.
std::optional<std::string> row_value(const json& frame, const std::string& name) {
  const json* head = item_of(frame, "label", name);
  if (head == nullptr) return std::nullopt;
  const double y = ((*head)["rect"][1].get<double>() + (*head)["rect"][3].get<double>()) / 2;
  for (const auto& item : frame["items"]) {
    if (item["kind"] != "label" || &item == head) continue;
    const auto& r = item["rect"];
    if (r[0].get<double>() > (*head)["rect"][2].get<double>() && r[1].get<double>() <= y && y <= r[3].get<double>())
      return item["text"].get<std::string>();
  }
  return std::nullopt;
}
// The newest frame, for a failure's message.
// The grid's text for an endpoint: the address, two spaces and its place in the test database.
std::string endpoint_row(const std::string& ip) {
  std::string place = "Lisbon, PT";
  if (ip.starts_with("127.0.0.")) place = "Berlin, DE";
  if (ip.starts_with("127.0.1.")) place = "FR";
  return ip + "  \xC2\xB7 " + place;
}
// The address at the front of a grid text.
std::string address_of(const std::optional<std::string>& row) { return row ? row->substr(0, row->find(' ')) : ""; }

std::string last_frame(GuiRun& run) {
  const auto frames = run.frames();
  return frames.empty() ? std::string("(no frame)") : frames.back().dump().substr(0, 8000);
}

class GuiPeerSpeedtest : public SignedInWindowHub {
 protected:
  void TearDown() override {
    for (auto& echo : echoes_) echo->kill(SIGKILL);
    SignedInWindowHub::TearDown();
  }

  // A plain-HTTP address echo on loopback that answers every GET with `address`; its URL.
  std::string start_echo(const std::string& name, const std::string& address) {
    const fs::path root = dir_ / name;
    write_file(root / "index.html", address + "\n");
    auto child = testkit::spawn_child({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                       root.string(), "0"},
                                      {});
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    echoes_.push_back(std::move(*child));
    auto& echo = *echoes_.back();
    std::string port;
    EXPECT_TRUE(wait_until([&] {
      const std::string out = echo.out();
      const auto at = out.find(" port ");
      if (at == std::string::npos) return false;
      port = out.substr(at + 6, out.find(' ', at + 6) - at - 6);
      return true;
    }, 20s)) << echo.err();
    return "http://127.0.0.1:" + port + "/";
  }

  // Clicks the traced item of the newest fitted frame that has it, again until `done` holds.
  bool click_until(GuiRun& run, const std::string& kind, const std::string& text, const std::function<bool(const json&)>& done,
                   std::chrono::seconds within = 60s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      // The nilvotag claim that a signed-in profile is offered on its load is put off.
      const auto frames = run.frames();
      if (!frames.empty()) {
        if (const json* later = item_of(frames.back(), "button", "Later"); later && has_dialog(frames.back(), "Choose your nilvotag")) {
          (void)gui::testing::click_item(xvfb_->display(), window_, *later);
          std::this_thread::sleep_for(500ms);
          continue;
        }
      }
      auto frame = run.wait_frame([&](const json& f) { return fitted(f) && item_of(f, kind, text) != nullptr; }, 5s);
      if (frame && gui::testing::click_item(xvfb_->display(), window_, *item_of(*frame, kind, text)) &&
          run.wait_frame(done, 3s)) {
        return true;
      }
      if (run.wait_frame(done, 100ms)) return true;
    }
    return false;
  }

  // The window's environment: bob's profile and the echo that says 127.0.0.5.
  testkit::EnvList gui_env(const std::string& echo) {
    const fs::path home = dir_ / "bob";
    return {{"NILVO_CONFIG_ROOT", (home / "config").string()},
            {"NILVO_KEYCHAIN_DIR", (home / "keys").string()},
            {"NILVO_OIDC_ISSUER", issuer_},
            {"NILVO_TAG_URL", tag_url_},
            {"NILVO_STUN_URL", "stun:127.0.0.1:9"},
            {"NILVO_PUBLIC_IP_URL", echo}};
  }

  // Presses Speedtest in the session panel; the dialog must end with OK. Its last frame.
  std::optional<json> run_peer_test(GuiRun& run, const std::string& shot) {
    if (!click_until(run, "button", "\xE2\x9A\xA1 Speedtest", [](const json& f) { return has_dialog(f, "Speed test"); }))
      return std::nullopt;
    // The finished dialog once both places have arrived.
    auto done = run.wait_frame([](const json& f) {
      if (!has_dialog(f, "Speed test") || item_of(f, "button", "OK") == nullptr) return false;
      const auto host = row_value(f, "Host");
      const auto client = row_value(f, "Client");
      return host && client && host->find("\xC2\xB7 ") != std::string::npos &&
             client->find("\xC2\xB7 ") != std::string::npos;
    }, 120s);
    if (!done) return std::nullopt;
    EXPECT_TRUE(run.screenshot(shot).has_value());
    return done;
  }

  std::vector<std::unique_ptr<testkit::Child>> echoes_;
};

TEST_F(GuiPeerSpeedtest, BothDirectionsWithPingAndPlaces) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  const auto db = testkit::write_city_db(dir_ / "geo", true);
  ASSERT_TRUE(db) << "perl MaxMind::DB::Writer (libmaxmind-db-writer-perl) is needed";
  start_hub(cluster.url(), {{"NILVO_GEOIP_DB", db->string()}});
  ASSERT_TRUE(hub_);
  login("alice");
  login("bob");
  for (auto [key, value] : {std::pair{"security_profile", "simple"}, std::pair{"show_start_page", "false"},
                           std::pair{"tag_enabled", "false"}, std::pair{"signal", hub_url_.c_str()}}) {
    auto set = nilvo("bob", {"config", "set", key, value});
    ASSERT_EQ(set.status, 0) << set.err;
  }
  ASSERT_EQ(nilvo("bob", {"config", "set", "out_dir", (dir_ / "bob-out").string()}).status, 0);
  fs::create_directories(dir_ / "bob-out");
  const std::string gui_echo = start_echo("echo-gui", "127.0.0.5");    // Berlin, DE
  const testkit::EnvList cli_env = {{"NILVO_STUN_URL", "stun:127.0.0.1:9"}};
  const fs::path file = dir_ / "in" / "payload.bin";
  write_file(file, random_bytes(4 << 20, 60));

  // 1. `nilvo send` hosts, the window receives and asks for the test: the host is the far end.
  {
    const std::string code = "PEERSTABCDEFGHJKLMNPQRSTUVWXYZ";
    auto e = env("alice");
    e.insert(e.end(), cli_env.begin(), cli_env.end());
    auto send = testkit::spawn_child({NILVO_BIN, "--json", "--yes", "send", file.string(), "--security-profile",
                                      "simple", "--code", code, "--signal", hub_url_, "--wait", "120"},
                                     e);
    ASSERT_TRUE(send) << send.error();
    GuiRun run(xvfb_->display(), dir_ / "gui-home", {"nilvo://receive/" + code}, "recv", gui_env(gui_echo));
    ASSERT_NO_FATAL_FAILURE(find_window(run));
    ASSERT_TRUE(click_until(run, "button", "Receive", [](const json& f) { return item_of(f, "button", "Download all") != nullptr; },
                            120s))
        << last_frame(run) << run.child().err() << (*send)->err();
    auto done = run_peer_test(run, "peer-speedtest-receiver");
    ASSERT_TRUE(done) << last_frame(run) << run.child().err() << (*send)->err();
    const auto host = row_value(*done, "Host");
    ASSERT_FALSE(address_of(host).empty()) << last_frame(run);
    EXPECT_EQ(host, endpoint_row(address_of(host))) << last_frame(run);
    EXPECT_EQ(row_value(*done, "Client"), endpoint_row("127.0.0.5")) << last_frame(run);
    const auto ping = row_value(*done, "Ping (RTT)");
    ASSERT_TRUE(ping);
    EXPECT_TRUE(ping->ends_with(" ms")) << *ping;
    EXPECT_TRUE(click_until(run, "button", "OK", [](const json& f) { return !has_dialog(f, "Speed test"); }));
    EXPECT_EQ(run.terminate(), 0) << run.child().err();
    (*send)->kill(SIGTERM);
    (void)(*send)->wait(10s);
  }

  // 2. The window hosts, `nilvo recv --pick` joins and waits at its prompt: the window invites
  // it; the window is the host, and the far end (the receiver) is seen at the link's address.
  {
    GuiRun run(xvfb_->display(), dir_ / "gui-home", {file.string()}, "send", gui_env(gui_echo));
    ASSERT_NO_FATAL_FAILURE(find_window(run));
    ASSERT_TRUE(click_until(run, "button", "Send", [](const json& f) {
      return item_of(f, "status", "Hosting — share the code") != nullptr || item_of(f, "status", "Connecting") != nullptr;
    }, 120s)) << last_frame(run);
    const std::string code = run.frames().back()["code"];
    auto e = env("alice");
    e.insert(e.end(), cli_env.begin(), cli_env.end());
    // The prompt's standard input stays open and silent while the test runs.
    auto recv = testkit::spawn_child({"sh", "-c", "sleep 300 | exec \"$0\" \"$@\"", NILVO_BIN, "--yes", "recv", "--pick",
                                      "--security-profile", "simple", "--out", (dir_ / "alice-out").string(), "--code",
                                      code, "--signal", hub_url_, "--wait", "120"},
                                     e);
    ASSERT_TRUE(recv) << recv.error();
    auto done = run_peer_test(run, "peer-speedtest-host");
    ASSERT_TRUE(done) << last_frame(run) << run.child().err() << (*recv)->err();
    EXPECT_EQ(row_value(*done, "Host"), endpoint_row("127.0.0.5")) << last_frame(run);
    const auto client = row_value(*done, "Client");
    ASSERT_FALSE(address_of(client).empty()) << last_frame(run);
    EXPECT_EQ(client, endpoint_row(address_of(client))) << last_frame(run);
    EXPECT_TRUE(click_until(run, "button", "OK", [](const json& f) { return !has_dialog(f, "Speed test"); }));
    EXPECT_EQ(run.terminate(), 0) << run.child().err();
    (*recv)->kill(SIGKILL);
  }
}

}  // namespace
}  // namespace nilvo::e2e
