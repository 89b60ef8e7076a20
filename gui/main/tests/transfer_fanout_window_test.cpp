// A fan-out send from the window as its user follows it, under Xvfb with `nilvod --embed-signal`
// on loopback as the hub and three `nilvo recv`: the receivers' rows, their rates, a receiver
// killed on the way, the rows of those that finished, the status bar and the Activity page.
// NILVO_TEST_LOOK ("uk:light:800x600") runs it in another language, theme and size for its
// screenshots.
#include "gui/main/tests/transfer_fixture.hpp"

#include <algorithm>
#include <csignal>

namespace nilvo::gui::testing {
namespace {

// The rate a receiver row ends with ("#… 1234-5678 39.8 Mbps"), in Mbit/s; none when the row
// shows no rate (idle, done).
std::optional<double> row_mbps(const std::string& row) {
  const auto unit = row.rfind(" Mbps");
  if (unit == std::string::npos || unit + 5 != row.size()) return std::nullopt;
  const auto start = row.rfind(' ', unit - 1);
  return std::stod(row.substr(start + 1, unit - start - 1));
}

std::vector<std::string> receiver_rows(const nlohmann::json& frame) {
  std::vector<std::string> rows;
  for (const auto& item : frame["items"]) {
    if (item["kind"] == "receiver") rows.push_back(item["text"].get<std::string>());
  }
  return rows;
}

// Three receivers at a cap of 40 Mbit/s each; the third is killed halfway. Each row's rate
// reads the cap while bytes go (not 0 and twice it by turns), a finished row says done, the one
// killed is said to have left, the status bar names the route all along, and once the send is
// stopped Activity counts the two receivers that got the file.
TEST_F(GuiTransfer, AFanOutToldAsItGoesAndAfter) {
  const fs::path file = home_.path() / "shared.bin";
  const std::string data = random_bytes(64u << 20, 41);
  std::ofstream(file, std::ios::binary) << data;
  gui_settings("paranoid", 40, {{"allow_fanout", true}});
  std::string window;
  auto run = open_window({file.string()}, window);
  ASSERT_TRUE(run);
  const std::string code = window_send(*run, window);
  ASSERT_FALSE(code.empty()) << run->child().err();
  std::vector<std::unique_ptr<testkit::Child>> receivers;
  for (int i = 0; i < 3; ++i) {
    const fs::path out = home_.path() / ("fan-" + std::to_string(i));
    fs::create_directories(out);
    receivers.push_back(fetch(code, out, "r" + std::to_string(i)));
    ASSERT_TRUE(receivers.back());
  }
  // Each receiver's question answered as it shows, until three rows move.
  const auto moving = [](const nlohmann::json& f) {
    int n = 0;
    for (const auto& row : receiver_rows(f)) n += row_mbps(row).has_value() ? 1 : 0;
    return n;
  };
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    const auto latest = run->frames().back();
    if (moving(latest) == 3) break;
    if (const auto* accept = item_of(latest, "button", look_word("sas.accept")); accept && fitted(latest)) {
      ASSERT_TRUE(click_item(display(), window, *accept));
      std::this_thread::sleep_for(700ms);
      continue;
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto all_moving = run->frames().back();
  ASSERT_EQ(moving(all_moving), 3) << frame_texts(*run);
  const double moving_at = all_moving["t_ms"].get<double>();
  // The rows' bars stand in one column, whatever the width of each receiver's name and code.
  std::vector<double> bars_at;
  for (const auto& item : all_moving["items"]) {
    if (item["kind"] == "receiver-progress") bars_at.push_back(item["rect"][0].get<double>());
  }
  ASSERT_EQ(bars_at.size(), 3u) << all_moving["items"].dump();
  for (const double x : bars_at) EXPECT_NEAR(x, bars_at[0], 0.5) << frame_texts(*run);
  // Each row's rate stands whole inside the page, also in the smallest window.
  const nlohmann::json* page = nullptr;
  for (const auto& item : all_moving["items"]) {
    if (item["kind"] == "panel" && item["text"] == "##central") page = &item;
  }
  ASSERT_NE(page, nullptr);
  for (const auto& item : all_moving["items"]) {
    if (item["kind"] != "receiver-rate") continue;
    EXPECT_LE(item["rect"][2].get<double>(), (*page)["rect"][2].get<double>() + 0.5) << item.dump();
  }
  (void)run->screenshot("transfer_fanout_rows" + look_suffix());

  // A third of the way in (about 13 s at the cap), the third receiver is killed.
  std::this_thread::sleep_for(4s);
  receivers[2]->kill(SIGKILL);
  (void)receivers[2]->wait(10s);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(receivers[static_cast<std::size_t>(i)]->wait(120s), 0) << receivers[static_cast<std::size_t>(i)]->err();
    EXPECT_TRUE(slurp(home_.path() / ("fan-" + std::to_string(i)) / "shared.bin") == data) << "copy " << i;
  }
  // The words of the notice between the receiver's code and the count ("left before it had
  // everything").
  const std::string lost = look_word("host.receiver_lost");
  const std::size_t code_end = lost.find('}') + 1;
  const std::string left = lost.substr(code_end, lost.find('{', code_end) - code_end);
  const auto finished = run->wait_frame([&](const nlohmann::json& f) {
    const auto rows = receiver_rows(f);
    return rows.size() == 2 && std::all_of(rows.begin(), rows.end(), [](const std::string& r) { return r.ends_with(" done"); }) &&
           has_text(f, left);
  }, 60s);
  EXPECT_TRUE(finished.has_value()) << frame_texts(*run);
  // The receiver that left is named as its row was ("#" and its part of the sub-room), not by its
  // security code, and what ended its link is said in words, not in the engine's.
  if (finished) {
    std::string notice;
    for (const auto& item : (*finished)["items"]) {
      const std::string text = item.value("text", std::string());
      if (text.find(left) != std::string::npos) notice = text;
    }
    EXPECT_NE(notice.find(lost.substr(0, lost.find('{')) + "#"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("control closed"), std::string::npos) << notice;
  }
  (void)run->screenshot("transfer_fanout_done" + look_suffix());

  // What the frames showed while bytes went: rates near the cap, a route in the status bar.
  // A row's rate is smoothed: from its first sample (which spans the wait before the first chunk)
  // it climbs to the cap over the next few chunks, and a row sent nothing more (the receiver
  // killed) falls to what its window holds over the time since, no lower than half the cap
  // (a window of three seconds of chunks over up to six), before it reads 0.
  constexpr double cap = 40;
  const auto frames = run->frames();
  int rated = 0;
  std::vector<double> settled;
  for (const auto& f : frames) {
    // From the moment all three moved and the first seconds of each rate (its first sample spans
    // a second, the first window three) on.
    const double since = f["t_ms"].get<double>() - moving_at;
    if (since < 3000) continue;
    EXPECT_FALSE(has_item(f, "status", look_word("statusbar.net_pending"))) << "frame " << f["frame"];
    for (const auto& row : receiver_rows(f)) {
      const auto mbps = row_mbps(row);
      if (!mbps || *mbps == 0) continue;
      ++rated;
      EXPECT_LT(*mbps, 1.5 * cap) << row;
      if (since < 5000) continue;  // the latest row may still be climbing
      settled.push_back(*mbps);
      EXPECT_GE(*mbps, 0.45 * cap) << row << " at " << since << " ms";
    }
  }
  EXPECT_GT(rated, 10) << "rows with a rate while bytes went";
  // Most of what the settled rows read is the cap.
  ASSERT_FALSE(settled.empty());
  std::sort(settled.begin(), settled.end());
  EXPECT_GE(settled[settled.size() / 2], 0.8 * cap) << "the median rate";

  // Stopped, the send is counted on Activity.
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Stop hosting"));
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Stop transfer"));
  ASSERT_TRUE(click_when_drawn(*run, window, "nav", "Activity"));
  const std::string sent = look_said("activity.result_sent", {{"n", "2"}, {"size", "134.2 MB"}, {"r", "2"}});
  const std::string counted = sent.substr(sent.find("— ") + std::string_view("— ").size());
  EXPECT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return has_text(f, counted); }, 20s)) << frame_texts(*run);
  (void)run->screenshot("transfer_fanout_activity" + look_suffix());
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing
