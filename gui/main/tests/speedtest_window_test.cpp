// The speed-test page in the real window: a test against `nilvod --embed-signal` on loopback
// (its HTTPS plane) started from the page, its result in the history, the history exported as
// HTML and CSV through the save dialog (the test picker) and read back, and the hardware test at
// its smallest size in a temporary download folder; a run over the hub's QUIC plane.
#include "gui/main/tests/screen_capture.hpp"
#include "gui/main/tests/window_fixture.hpp"
#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SpeedtestWindow : public XvfbTest {
 protected:
  testkit::ScratchDir home_{"nilvo-gui-speedtest"};
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names of process `pid`'s threads.
std::multiset<std::string> thread_names(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = slurp(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

// The embedded hub's HTTP root from the daemon's start line ("embedded signaling on ws://…/ws"),
// once its HTTPS plane (and with `quic` its storage QUIC endpoint, the QUIC plane) is up.
std::optional<std::string> hub_base(testkit::Child& daemon, bool quic = false) {
  std::optional<std::string> base;
  (void)testkit::eventually([&] {
    const std::string text = daemon.err() + daemon.out();
    const auto at = text.find("embedded signaling on ws://");
    if (at == std::string::npos) return false;
    const auto host = at + std::string_view("embedded signaling on ws://").size();
    const auto end = text.find("/ws", host);
    if (end == std::string::npos) return false;
    base = "http://" + text.substr(host, end - host);
    if (quic && text.find("cloud QUIC upload ENABLED on 127.0.0.1:") == std::string::npos) return false;
    return text.find("speedtest TCP listener on 127.0.0.1:") != std::string::npos;
  }, 30s);
  return base;
}

TEST_F(SpeedtestWindow, ARunFromThePageItsHistoryExportedAndTheHardwareTest) {
  const fs::path hub_root = home_.path() / "hub";
  auto daemon = testkit::spawn_child(
      {NILVOD_PATH, "--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr", "127.0.0.1:0"},
      {{"NILVO_CONFIG_ROOT", hub_root.string()},
       {"HOME", (home_.path() / "hub-home").string()},
       {"NILVO_BROWSER_CMD", "none"},
       {"NILVO_WORKER_THREADS", "4"},
       {"NILVO_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"},
       {"NILVO_SPEEDTEST_NAME", "loopback, \"hub\""},
       {"NILVO_SPEEDTEST_LOCATION", "Test Lab"}});
  ASSERT_TRUE(daemon) << daemon.error();
  const auto base = hub_base(**daemon);
  ASSERT_TRUE(base) << (*daemon)->err();

  const fs::path exports = home_.path() / "exports";
  const fs::path downloads = home_.path() / "downloads";
  fs::create_directories(exports);
  fs::create_directories(downloads);
  const fs::path picker = home_.path() / "picker.sh";
  std::ofstream(picker) << "#!/bin/sh\n[ \"$1\" = save ] && echo \"" << exports.string() << "/$2\"\n";
  fs::permissions(picker, fs::perms::owner_all);
  fs::create_directories(home_.path() / "speed-config");
  std::ofstream(home_.path() / "speed-config" / "gui_settings.json")
      << nlohmann::json{{"security_profile", "standard"}, {"show_start_page", false}, {"speedtest_server", *base},
                        {"speedtest_transport", "https"}, {"speedtest_streams", 2}, {"speedtest_secs", 1},
                        {"out_dir", downloads.string()}}
             .dump();
  GuiRun run(display(), home_.path(), {}, "speed",
             {{"NILVO_PICKER_CMD", picker.string()},
              {"NILVO_SPEEDTEST_URL", ""},
              {"NILVO_PUBLIC_IP_URL", "http://127.0.0.1:9"},
              {"NILVO_GUI_TEST_BENCH_MIB", "64"}});
  const auto ids = nilvo_windows(display(), 20s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  // The `nth` traced item of a kind and text in the newest frame that has it.
  auto item = [&](const std::string& kind, const std::string& text, std::size_t nth = 0,
                  std::chrono::milliseconds within = 20s) -> std::optional<nlohmann::json> {
    std::optional<nlohmann::json> found;
    (void)run.wait_frame([&](const nlohmann::json& f) {
      std::size_t seen = 0;
      if (!f.contains("items")) return false;
      for (const auto& i : f.at("items")) {
        if (i.value("kind", "") == kind && i.value("text", "") == text && seen++ == nth) {
          found = i;
          return true;
        }
      }
      return false;
    }, within);
    return found;
  };
  auto click = [&](const std::string& kind, const std::string& text, std::size_t nth = 0) {
    auto found = item(kind, text, nth);
    return found && click_item(display(), ids[0], *found);
  };

  ASSERT_TRUE(run.wait_frame([](const nlohmann::json&) { return true; }).has_value()) << run.child().err();
  EXPECT_TRUE(testkit::eventually([&] {
    (void)press_keys(display(), ids[0], {"ctrl+6"});
    return run.wait_frame([](const nlohmann::json& f) { return f["page"] == "speedtest"; }, 2s).has_value();
  }, 20s)) << run.child().err();

  // The run: Start, the live stages, then the result card and the history.
  ASSERT_TRUE(click("button", "Start test"));
  EXPECT_TRUE(item("button", "Stop", 0, 10s).has_value()) << "a run in progress offers Stop";
  // The live gauge under a stage label while the run goes on.
  EXPECT_TRUE(run.wait_frame([](const nlohmann::json& f) {
    bool gauge = false, stage = false;
    for (const auto& i : f.value("items", nlohmann::json::array())) {
      gauge = gauge || i.value("kind", "") == "gauge";
      const std::string text = i.value("text", "");
      stage = stage || text == "Measuring ping…" || text == "Downloading…" || text == "Uploading…";
    }
    return gauge && stage;
  }, 10s).has_value());
  ASSERT_TRUE(run.screenshot("speedtest-running").has_value());
  ASSERT_TRUE(item("label", "Previous runs", 0, 60s).has_value()) << run.child().err();
  auto shot = run.screenshot("speedtest-result");
  ASSERT_TRUE(shot.has_value());

  // Both exports through the save dialog, read back.
  ASSERT_TRUE(click("button", "Export CSV…"));
  const fs::path csv = exports / "nilvo-speedtest.csv";
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(csv) && fs::file_size(csv) > 0; }, 20s));
  EXPECT_TRUE(item("label", "History exported", 0, 10s).has_value());
  ASSERT_TRUE(click("button", "Export HTML…"));
  const fs::path html = exports / "nilvo-speedtest.html";
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(html) && fs::file_size(html) > 0; }, 20s));
  const auto parsed = testkit::run_command(
      {"python3", "-c",
       "import csv,sys\nrows=list(csv.reader(open(sys.argv[1],newline='')))\n"
       "print(len(rows), len(rows[1]), rows[1][1], rows[1][2], rows[1][3], rows[1][5], sep='|')",
       csv.string()});
  ASSERT_TRUE(parsed && parsed->status == 0) << (parsed ? parsed->err : parsed.error());
  EXPECT_EQ(parsed->out, "2|12|loopback, \"hub\"|HTTPS|2|false\n") << slurp(csv);
  const std::string page = slurp(html);
  EXPECT_TRUE(page.starts_with("<!doctype html><html><head>")) << page;
  EXPECT_NE(page.find("<td>loopback, \"hub\"</td><td>HTTPS ×2</td><td class=\"n\">1 s</td>"), std::string::npos) << page;

  // The hardware test: its Start is the second one; eight rows come back, the scratch file goes.
  ASSERT_TRUE(click("button", "Start test", 1));
  ASSERT_TRUE(item("bench-row", "BLAKE3", 0, 120s).has_value()) << run.child().err();
  EXPECT_TRUE(fs::is_empty(downloads)) << "no scratch file left";
  shot = run.screenshot("speedtest-hardware");
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
  const testkit::EnvList env = {{"NILVO_CONFIG_ROOT", run.config_root().string()},
                                {"NILVO_KEYCHAIN_DIR", (home_.path() / "speed-keychain").string()},
                                {"HOME", home_.path().string()}};
  const auto stored = testkit::run_command({NILVO_CLI_PATH, "config", "get", "hw_bench"}, env);
  ASSERT_TRUE(stored && stored->status == 0) << (stored ? stored->err : stored.error());
  const auto bench = nlohmann::json::parse(stored->out, nullptr, false);
  ASSERT_TRUE(bench.is_object()) << stored->out;
  EXPECT_EQ(bench.value("mib", 0), 64);
  EXPECT_EQ(bench.value("dir", ""), downloads.string());
  EXPECT_TRUE(bench.contains("crypto_chacha_bps") && bench.at("crypto_chacha_bps").is_number()) << bench;
  EXPECT_TRUE(!bench.contains("loopback_bps") || bench.at("loopback_bps").is_null()) << bench;
}

// A hub with the HTTPS plane and, with `quic`, the QUIC plane.
std::unique_ptr<testkit::Child> start_hub(const fs::path& home, bool quic) {
  testkit::EnvList env = {{"NILVO_CONFIG_ROOT", (home / "config").string()},
                          {"HOME", home.string()},
                          {"NILVO_BROWSER_CMD", "none"},
                          {"NILVO_WORKER_THREADS", "4"},
                          {"NILVO_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"},
                          {"NILVO_SPEEDTEST_NAME", "quic hub"}};
  if (quic) env.emplace_back("NILVO_CLOUD_QUIC_ADDR", "127.0.0.1:0");
  auto daemon = testkit::spawn_child(
      {NILVOD_PATH, "--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr", "127.0.0.1:0"}, env);
  EXPECT_TRUE(daemon) << daemon.error();
  return daemon ? std::move(*daemon) : nullptr;
}

// The page set to QUIC measures the QUIC plane of a hub with its storage QUIC endpoint
// (NILVO_CLOUD_QUIC_ADDR) from Start to the result card, and the history row says QUIC. The same
// page against a hub without that endpoint fails with the engine's text on the card.
TEST_F(SpeedtestWindow, TheQuicPlaneFromThePage) {
  auto hub = start_hub(home_.path() / "hub", true);
  ASSERT_TRUE(hub);
  const auto base = hub_base(*hub, true);
  ASSERT_TRUE(base) << hub->err();
  auto plain = start_hub(home_.path() / "plain", false);
  ASSERT_TRUE(plain);
  const auto plain_base = hub_base(*plain);
  ASSERT_TRUE(plain_base) << plain->err();

  fs::create_directories(home_.path() / "quic-config");
  std::ofstream(home_.path() / "quic-config" / "gui_settings.json")
      << nlohmann::json{{"security_profile", "standard"}, {"show_start_page", false}, {"speedtest_server", *base},
                        {"speedtest_transport", "quic"}, {"speedtest_secs", 1}}
             .dump();
  GuiRun run(display(), home_.path(), {}, "quic", {{"NILVO_SPEEDTEST_URL", ""}, {"NILVO_PUBLIC_IP_URL", "http://127.0.0.1:9"}});
  const auto ids = nilvo_windows(display(), 20s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  auto item = [&](const std::string& kind, const std::string& text, std::chrono::milliseconds within = 20s) {
    std::optional<nlohmann::json> found;
    (void)run.wait_frame([&](const nlohmann::json& f) {
      if (const auto* i = item_of(f, kind, text)) found = *i;
      return found.has_value();
    }, within);
    return found;
  };
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json&) { return true; }).has_value()) << run.child().err();
  EXPECT_TRUE(testkit::eventually([&] {
    (void)press_keys(display(), ids[0], {"ctrl+6"});
    return run.wait_frame([](const nlohmann::json& f) { return f["page"] == "speedtest"; }, 2s).has_value();
  }, 20s)) << run.child().err();

  auto start = item("button", "Start test");
  ASSERT_TRUE(start && click_item(display(), ids[0], *start));
  ASSERT_TRUE(item("label", "Previous runs", 60s).has_value()) << run.child().err() << hub->err();
  // The run's packets went through the QUIC engine's own I/O thread, as nilvo's and nilvod's do,
  // not over the runtime's pool.
  EXPECT_GE(thread_names(run.pid()).count("nilvo-quic-io"), 1u);
  // The history row names the transport of the run.
  const auto row = run.wait_frame([](const nlohmann::json& f) {
    for (const auto& i : f["items"]) {
      const std::string text = i.value("text", "");
      if (text.find("QUIC") != std::string::npos && i.value("kind", "") != "button" && text != "QUIC") return true;
    }
    return false;
  }, 10s);
  EXPECT_TRUE(row.has_value()) << run.frames().back().dump().substr(0, 6000);
  EXPECT_TRUE(run.screenshot("speedtest-quic-result").has_value());
  EXPECT_EQ(run.terminate(), 0) << run.child().err();

  // The same page against a hub whose information offers no QUIC plane: the card says why.
  nlohmann::json settings = nlohmann::json::parse(std::ifstream(run.config_root() / "gui_settings.json"), nullptr, false);
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(settings.value("speedtest_transport", ""), "quic");
  settings["speedtest_server"] = *plain_base;
  std::ofstream(run.config_root() / "gui_settings.json") << settings.dump();
  // The second run of the name appends to the first one's trace: without it, the page and the
  // Start button of the first run's frames would be clicked before this window shows them.
  fs::remove(run.trace_file());
  GuiRun again(display(), home_.path(), {}, "quic", {{"NILVO_SPEEDTEST_URL", ""}, {"NILVO_PUBLIC_IP_URL", "http://127.0.0.1:9"}});
  const auto ids2 = nilvo_windows(display(), 20s);
  ASSERT_EQ(ids2.size(), 1u) << again.child().err();
  EXPECT_TRUE(testkit::eventually([&] {
    (void)press_keys(display(), ids2[0], {"ctrl+6"});
    return again.wait_frame([](const nlohmann::json& f) { return f["page"] == "speedtest"; }, 2s).has_value();
  }, 20s));
  auto start2 = again.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "Start test") != nullptr; });
  ASSERT_TRUE(start2 && click_item(display(), ids2[0], *item_of(*start2, "button", "Start test")));
  const std::string failed = "Speed test failed: server does not offer a QUIC speedtest plane";
  EXPECT_TRUE(again.wait_frame([&](const nlohmann::json& f) {
    for (const auto& i : f["items"]) {
      if (i.value("text", "").starts_with(failed)) return true;
    }
    return false;
  }, 30s).has_value()) << again.frames().back().dump().substr(0, 6000);
  EXPECT_TRUE(again.screenshot("speedtest-quic-refused").has_value());
  EXPECT_EQ(again.terminate(), 0) << again.child().err();
}

// The frame trace of a live run. The page asks for a frame every 120 ms while the run goes on,
// and no more often (a frame for each network event would be hundreds a second); each frame
// draws again only what changed (the gauge and its figures, not the whole window), and frames
// that change no pixel are not shown at all; yet the gauge keeps moving through both phases.
TEST_F(SpeedtestWindow, ALiveRunDrawsOnlyWhatMovesAtABoundedRate) {
  auto hub = start_hub(home_.path() / "hub", false);
  ASSERT_TRUE(hub);
  const auto base = hub_base(*hub);
  ASSERT_TRUE(base) << hub->err();
  fs::create_directories(home_.path() / "frames-config");
  std::ofstream(home_.path() / "frames-config" / "gui_settings.json")
      << nlohmann::json{{"security_profile", "standard"}, {"show_start_page", false}, {"speedtest_server", *base},
                        {"speedtest_transport", "https"}, {"speedtest_streams", 2}, {"speedtest_secs", 2}}
             .dump();
  GuiRun run(display(), home_.path(), {}, "frames",
             {{"NILVO_SPEEDTEST_URL", ""}, {"NILVO_PUBLIC_IP_URL", "http://127.0.0.1:9"}});
  const auto ids = nilvo_windows(display(), 20s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json&) { return true; }).has_value()) << run.child().err();
  EXPECT_TRUE(testkit::eventually([&] {
    (void)press_keys(display(), ids[0], {"ctrl+6"});
    return run.wait_frame([](const nlohmann::json& f) { return f["page"] == "speedtest"; }, 2s).has_value();
  }, 20s)) << run.child().err();
  auto start = run.wait_frame([](const nlohmann::json& f) { return item_of(f, "button", "Start test") != nullptr; });
  ASSERT_TRUE(start && click_item(display(), ids[0], *item_of(*start, "button", "Start test")));
  // A screenshot of the gauge under way (a rate that is not 0).
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) {
    if (!has_item(f, "label", "Downloading…")) return false;
    for (const auto& i : f["items"]) {
      if (i.value("kind", "") == "gauge" && !i.value("text", "").starts_with("0 ")) return true;
    }
    return false;
  }, 20s));
  EXPECT_TRUE(run.screenshot("speedtest-live-gauge").has_value());
  // The pointer away from every control (the side panel's empty part), so that the page is
  // still once the run ends.
  ASSERT_TRUE(on_display(display(), {"xdotool", "mousemove", "--window", ids[0], "100", "500"}));
  ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return has_item(f, "label", "Previous runs"); }, 60s))
      << run.child().err();
  // What the screen shows after all those partial copies is the window's whole picture (the
  // screenshot reads its back buffer, drawn whole for it), the history table's columns settled
  // (in the frame after its first) although nothing moves the pointer.
  std::this_thread::sleep_for(1500ms);
  const auto seen = screen_image(display(), ids[0]);
  ASSERT_TRUE(seen.has_value());
  const auto result = run.screenshot("speedtest-live-result");
  ASSERT_TRUE(result.has_value());
  const auto unlike = pixels_unlike(*seen, *result);
  ASSERT_TRUE(unlike.has_value());
  EXPECT_EQ(unlike->count, 0u) << "pixels on the screen unlike the picture, within [" << unlike->x0 << ", "
                               << unlike->y0 << ", " << unlike->x1 << ", " << unlike->y1 << ")";

  // The run's frames: those with the live gauge; its phases with data: under "Downloading…" or
  // "Uploading…".
  const auto frames = run.frames();
  std::vector<const nlohmann::json*> live, moving;
  for (const auto& f : frames) {
    bool gauge = false, phase = false;
    for (const auto& i : f.value("items", nlohmann::json::array())) {
      gauge = gauge || i.value("kind", "") == "gauge";
      const std::string text = i.value("text", "");
      phase = phase || text == "Downloading…" || text == "Uploading…";
    }
    if (!gauge) continue;
    live.push_back(&f);
    if (phase) moving.push_back(&f);
  }
  ASSERT_GE(live.size(), 10u);
  const double span_ms = live.back()->at("t_ms").get<double>() - live.front()->at("t_ms").get<double>();
  ASSERT_GT(span_ms, 3500) << "two phases of 2 s";
  const double per_second = 1000.0 * static_cast<double>(live.size() - 1) / span_ms;
  EXPECT_LE(per_second, 12.0) << live.size() << " frames in " << span_ms << " ms";

  // Each shown frame of the run drew a small part of the window again; the gauge moved.
  const double window_px = 1280.0 * 940.0;
  std::vector<double> drawn;
  std::size_t shown_moving = 0;
  std::set<std::string> rates;
  for (const auto* f : moving) {
    if (!f->value("shown", true)) {
      EXPECT_EQ(f->value("drawn_px", -1), 0) << "a frame not shown drew nothing";
      continue;
    }
    ++shown_moving;
    drawn.push_back(f->value("drawn_px", 0.0));
    for (const auto& i : f->at("items")) {
      if (i.value("kind", "") == "gauge") rates.insert(i.value("text", ""));
    }
  }
  ASSERT_FALSE(drawn.empty());
  std::sort(drawn.begin(), drawn.end());
  std::cout << "live run: " << live.size() << " frames in " << span_ms << " ms, " << shown_moving << " of "
            << moving.size() << " data-phase frames shown, median " << drawn[drawn.size() / 2] << " px drawn, "
            << rates.size() << " rates\n";
  EXPECT_LT(drawn[drawn.size() / 2], 0.15 * window_px) << "median pixels drawn per shown frame";
  EXPECT_LT(drawn[drawn.size() * 9 / 10], 0.25 * window_px) << "90th percentile of pixels drawn per shown frame";
  EXPECT_GE(shown_moving, 8u) << "the gauge moves through both phases (" << moving.size() << " frames)";
  EXPECT_GE(rates.size(), 4u) << "the rate under the gauge changes";
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing
