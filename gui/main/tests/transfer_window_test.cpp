// Transfers through the real window under Xvfb: `nilvod --embed-signal` on loopback is the hub,
// nilvo_gui runs with a configuration root and keychain folder of its own, and `nilvo` is the
// peer (--json, its own profile). The window is driven at the rectangles of its frame trace:
// the SAS question is answered by a click on "Codes match — continue", the receiver's list by
// "Download all"; files are compared byte for byte.
#include "gui/main/tests/window_fixture.hpp"

#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/regex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const nlohmann::json* item_of(const nlohmann::json& frame, const std::string& kind, const std::string& text) {
  for (const auto& item : frame["items"]) {
    if (item["kind"] == kind && item["text"] == text) return &item;
  }
  return nullptr;
}
// The window has its fitted size: the rectangles of earlier frames are of the first layout.
bool fitted(const nlohmann::json& frame) { return frame["window"][0] == 1280 && frame["window"][1] == 940; }
bool has_dialog(const nlohmann::json& frame, const std::string& title) {
  for (const auto& d : frame["dialogs"]) {
    if (d == title) return true;
  }
  return false;
}
// The traced fraction of the progress bar in `frame`, when one is drawn.
std::optional<double> progress_of(const nlohmann::json& frame) {
  for (const auto& item : frame["items"]) {
    if (item["kind"] == "progress") return std::stod(item["text"].get<std::string>());
  }
  return std::nullopt;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

constexpr std::size_t kFileBytes = 64u << 20;

class GuiTransfer : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    fs::create_directories(home_.path() / "hub");
    auto hub = testkit::spawn_child({NILVOD_PATH, "--embed-signal", "--no-open", "--addr", "127.0.0.1:0",
                                     "--signal-addr", "127.0.0.1:0"},
                                    {{"NILVO_CONFIG_ROOT", (home_.path() / "hub" / "config").string()},
                                     {"NILVO_KEYCHAIN_DIR", (home_.path() / "hub" / "keys").string()},
                                     {"HOME", (home_.path() / "hub").string()}});
    ASSERT_TRUE(hub.has_value()) << hub.error();
    hub_ = std::move(*hub);
    ASSERT_TRUE(testkit::eventually([&] {
      if (auto url = testkit::regex_group(hub_->err(), R"(embedded signaling on (ws://\S+))")) hub_url_ = *url;
      return !hub_url_.empty();
    }, 60s)) << hub_->err();
    fs::create_directories(out_);
  }

  // The desktop's settings: this hub, the download folder, a chosen security level and the
  // sender's rate cap (so that a frame mid-transfer can be seen).
  void gui_settings(const std::string& security, int mbps) {
    fs::create_directories(home_.path() / "gui-config");
    nlohmann::json s = {{"show_start_page", false}, {"security_profile", security}, {"signal", hub_url_},
                        {"out_dir", (home_.path() / "gui-out").string()}, {"bandwidth_mbps", mbps}};
    std::ofstream(home_.path() / "gui-config" / "gui_settings.json") << s.dump();
    fs::create_directories(home_.path() / "gui-out");
  }

  // `nilvo` with a profile of its own, its SAS question answered "y" on standard input.
  std::unique_ptr<testkit::Child> cli(std::vector<std::string> args) {
    const fs::path who = home_.path() / "cli";
    fs::create_directories(who / "config");
    fs::create_directories(who / "keys");
    std::vector<std::string> argv{"sh", "-c", "yes | exec \"$0\" \"$@\"", NILVO_CLI_PATH};
    for (auto& a : args) argv.push_back(std::move(a));
    auto child = testkit::spawn_child(argv, {{"NILVO_CONFIG_ROOT", (who / "config").string()},
                                             {"NILVO_KEYCHAIN_DIR", (who / "keys").string()},
                                             {"HOME", who.string()},
                                             {"NILVO_STUN_URL", "stun:127.0.0.1:9"}});
    EXPECT_TRUE(child.has_value()) << child.error();
    return child ? std::move(*child) : nullptr;
  }

  // Clicks the traced item (kind, text) once it is drawn.
  bool click_when_drawn(GuiRun& run, const std::string& window, const std::string& kind, const std::string& text,
                        std::chrono::seconds within = 60s) {
    auto frame = run.wait_frame([&](const nlohmann::json& f) { return fitted(f) && item_of(f, kind, text) != nullptr; },
                                within);
    return frame && click_item(display(), window, *item_of(*frame, kind, text));
  }

  // Answers the SAS question with a click on its accept button; the code the dialog's session
  // shows in the status bar.
  std::optional<std::string> accept_sas(GuiRun& run, const std::string& window) {
    auto frame = run.wait_frame(
        [](const nlohmann::json& f) { return fitted(f) && has_dialog(f, "Verify the security code"); }, 90s);
    if (!frame) return std::nullopt;
    std::optional<std::string> code;
    for (const auto& item : (*frame)["items"]) {
      const auto text = item["text"].get<std::string>();
      if (item["kind"] == "status" && testkit::regex_group(text, R"(^(\d{4}-\d{4}|[0-9A-Za-z-]{6,})$)")) code = text;
    }
    // The first clicks after the window was fitted can miss it: click again until the dialog goes.
    const std::size_t seen = run.frames().size();
    for (int i = 0; i < 10; ++i) {
      const auto latest = run.frames().back();
      const auto* accept = item_of(latest, "button", "Codes match — continue");
      if (!accept) break;
      if (!click_item(display(), window, *accept)) return std::nullopt;
      if (run.wait_frame([&](const nlohmann::json& f) {
            return f["frame"].get<std::size_t>() > seen && !has_dialog(f, "Verify the security code");
          }, 2s)) {
        return code;
      }
    }
    if (has_dialog(run.frames().back(), "Verify the security code")) return std::nullopt;
    return code;
  }

  testkit::ScratchDir home_{"nilvo-gui-transfer"};
  fs::path out_ = home_.path() / "cli-out";
  std::unique_ptr<testkit::Child> hub_;
  std::string hub_url_;
};

// The window sends a 64 MiB file given on its command line; `nilvo recv` takes it byte for
// byte after the SAS question is answered in the window; the code the window showed is the one
// the command line printed; mid-transfer the progress bar is partly filled.
TEST_F(GuiTransfer, WindowSendsCommandLineReceives) {
  const fs::path file = home_.path() / "big.bin";
  const std::string data = random_bytes(kFileBytes, 7);
  std::ofstream(file, std::ios::binary) << data;
  gui_settings("paranoid", 200);
  GuiRun run(display(), home_.path(), {file.string()});
  ASSERT_TRUE(run.started());
  const auto ids = nilvo_windows(display(), 10s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; }).has_value());
  // Send, once the list is hashed (the button is enabled then): the session's state shows.
  bool hosting = false;
  for (int i = 0; i < 30 && !hosting; ++i) {
    ASSERT_TRUE(click_when_drawn(run, ids[0], "button", "Send"));
    hosting = run.wait_frame([](const nlohmann::json& f) {
      return item_of(f, "status", "Connecting") || item_of(f, "status", "Hosting — share the code");
    }, 2s).has_value();
  }
  ASSERT_TRUE(hosting) << run.child().err();
  const std::string code = run.frames().back()["code"];
  ASSERT_EQ(code.size(), 30u);

  auto recv = cli({"--json", "recv", "--out", out_.string(), "--code", code, "--signal", hub_url_, "--wait", "120"});
  ASSERT_TRUE(recv);
  const auto shown = accept_sas(run, ids[0]);
  ASSERT_TRUE(shown.has_value()) << run.child().err() << recv->err();
  EXPECT_NE(recv->err().find(*shown), std::string::npos) << "window: " << *shown << "\ncli:\n" << recv->err();

  auto mid = run.wait_frame([](const nlohmann::json& f) {
    const auto p = progress_of(f);
    return p && *p > 0 && *p < 1;
  }, 60s);
  EXPECT_TRUE(mid.has_value()) << "no frame with the bar partly filled\n"
                               << run.frames().back().dump().substr(0, 4000) << "\n" << run.child().err();
  if (mid) {
    EXPECT_TRUE(run.screenshot("transfer_send_mid").has_value());
  }

  const auto status = recv->wait(180s);
  ASSERT_EQ(status, 0) << recv->out() << recv->err();
  EXPECT_TRUE(slurp(out_ / "big.bin") == data) << "received bytes differ";
  EXPECT_TRUE(run.screenshot("transfer_send_done").has_value());
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// `nilvo send` serves a 64 MiB file; the window, opened on the receive page with the code (a
// nilvo://receive link), receives it after the SAS click and "Download all", byte for byte.
// Then a sender killed mid-file is noticed: the window's state leaves "Connected".
TEST_F(GuiTransfer, CommandLineSendsWindowReceives) {
  const fs::path file = home_.path() / "served.bin";
  const std::string data = random_bytes(kFileBytes, 11);
  std::ofstream(file, std::ios::binary) << data;
  gui_settings("paranoid", 0);
  const std::string code = "GUIRECVABCDEFGHJKLMNPQRSTUVWXY";
  auto send = cli({"--json", "send", file.string(), "--bandwidth", "200", "--code", code, "--signal", hub_url_,
                   "--wait", "120"});
  ASSERT_TRUE(send);
  GuiRun run(display(), home_.path(), {"nilvo://receive/" + code});
  ASSERT_TRUE(run.started());
  const auto ids = nilvo_windows(display(), 10s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame([&](const nlohmann::json& f) { return f["page"] == "receive" && f["code"] == code; })
                  .has_value());
  ASSERT_TRUE(click_when_drawn(run, ids[0], "button", "Receive"));
  const auto shown = accept_sas(run, ids[0]);
  ASSERT_TRUE(shown.has_value()) << run.child().err() << send->err();
  EXPECT_NE(send->err().find(*shown), std::string::npos) << "window: " << *shown << "\ncli:\n" << send->err();
  ASSERT_TRUE(click_when_drawn(run, ids[0], "button", "Download all")) << run.child().err();
  EXPECT_TRUE(run.screenshot("transfer_receive_mid").has_value());
  const fs::path got = home_.path() / "gui-out" / "served.bin";
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(got) && fs::file_size(got) == kFileBytes && slurp(got) == data; },
                                  180s))
      << run.child().err() << send->err();
  EXPECT_TRUE(run.screenshot("transfer_receive_done").has_value());
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

// A sender killed mid-file is noticed: the window's session leaves "Connected" for the
// reconnecting state, and the file is not reported saved.
TEST_F(GuiTransfer, APeerKilledMidTransferIsShown) {
  const fs::path file = home_.path() / "cut.bin";
  std::ofstream(file, std::ios::binary) << random_bytes(kFileBytes, 13);
  gui_settings("paranoid", 0);
  const std::string code = "GUICUTABCDEFGHJKLMNPQRSTUVWXYZ";
  auto send = cli({"--json", "send", file.string(), "--bandwidth", "40", "--code", code, "--signal", hub_url_,
                   "--wait", "120"});
  ASSERT_TRUE(send);
  GuiRun run(display(), home_.path(), {"nilvo://receive/" + code});
  const auto ids = nilvo_windows(display(), 10s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(click_when_drawn(run, ids[0], "button", "Receive"));
  ASSERT_TRUE(accept_sas(run, ids[0]).has_value()) << run.child().err() << send->err();
  ASSERT_TRUE(click_when_drawn(run, ids[0], "button", "Download all"));
  // At 5 MB/s the file takes about 13 s: three seconds in, the sender is cut off.
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return item_of(f, "status", "Connected") != nullptr; }));
  std::this_thread::sleep_for(3s);
  const auto killed_at = run.frames().size();
  send->kill(SIGKILL);
  (void)send->wait(10s);
  EXPECT_TRUE(run.wait_frame([&](const nlohmann::json& f) {
    return f["frame"].get<std::size_t>() > killed_at && item_of(f, "status", "Connecting");
  }, 120s).has_value()) << run.child().err();
  EXPECT_TRUE(run.screenshot("transfer_peer_lost").has_value());
  const fs::path got = home_.path() / "gui-out" / "cut.bin";
  EXPECT_FALSE(fs::exists(got) && fs::file_size(got) == kFileBytes) << "a cut transfer is not complete";
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing
