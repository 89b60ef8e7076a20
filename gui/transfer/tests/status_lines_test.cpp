// The status lines' model: durations, what each phase shows, the progress block's thresholds,
// path rows, the fan-out receivers and the error line; and one headless draw.
#include "gui/transfer/status_lines.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nilvo::gui {
namespace {

using Kind = StatusLine::Kind;

std::vector<Kind> kinds(const std::vector<StatusLine>& lines) {
  std::vector<Kind> out;
  for (const auto& l : lines) out.push_back(l.kind);
  return out;
}

TEST(StatusLines, DurationText) {
  struct Case {
    double s;
    const char* text;
  } cases[] = {
      {0, "0:00"},        {59.9, "0:59"},     {309, "5:09"},     {3599, "59:59"},
      {3600, "1:00:00"},  {3909, "1:05:09"},  {90061, "25:01:01"}, {-5, "0:00"},
      {std::numeric_limits<double>::infinity(), "\u2014"}, {std::nan(""), "\u2014"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.s), c.text) << c.s;
  EXPECT_EQ(duration_text(1e30), "5124095576030431:00:15") << "saturates at u64";
}

// Only phase 2 shows the block, only phase 4 the error (and only when there is one); phase 1
// with a status line (a lost link) shows the reconnect note and the lost file's counts without
// a rate.
TEST(StatusLines, ByPhase) {
  StatusInputs in;
  in.status_line = "boom";
  in.path_rates = {{"eth0", 1e6}};
  for (std::uint8_t phase : {kPhaseIdle, kPhaseDone}) {
    in.phase = phase;
    EXPECT_TRUE(status_lines_model(in).empty()) << int(phase);
  }
  in.phase = kPhaseConnecting;
  {
    agent::TransferProgress p;
    p.total_bytes = 1000;
    p.done_bytes = 250;
    in.progress = &p;
    in.current_rate = 5e6;
    const auto lines = status_lines_model(in);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].kind, Kind::Reconnecting);
    EXPECT_EQ(lines[0].text, "boom");
    EXPECT_EQ(lines[1].kind, Kind::Bar);
    EXPECT_FLOAT_EQ(lines[1].fraction, 0.25f);
    for (const auto& l : lines) {
      EXPECT_NE(l.kind, Kind::PathRow) << "no path moves between two links";
      EXPECT_NE(l.kind, Kind::Dim) << "no bottleneck between two links";
    }
    EXPECT_NE(lines.back().text.find(duration_text(std::numeric_limits<double>::infinity())), std::string::npos)
        << "no estimate: " << lines.back().text;
    in.progress = nullptr;
    in.current_rate = 0;
  }
  in.status_line.clear();
  EXPECT_TRUE(status_lines_model(in).empty()) << "connecting for the first time shows nothing";
  in.status_line = "boom";
  in.phase = kPhaseFailed;
  auto lines = status_lines_model(in);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, Kind::Error);
  EXPECT_EQ(lines[0].text, "boom");
  in.status_line.clear();
  EXPECT_TRUE(status_lines_model(in).empty());
}

// A running transfer whose total is still 0 shows no bar but its path rows; with a total the
// bar, the counts and the rate line; the ETA has no estimate at a rate of 1 or less; a path
// below 1 B/s has no row but the space stays.
TEST(StatusLines, ProgressAndPaths) {
  agent::TransferProgress p;
  StatusInputs in;
  in.phase = kPhaseRunning;
  in.progress = &p;
  in.path_rates = {{"eth0", 0.5}};
  EXPECT_EQ(kinds(status_lines_model(in)), (std::vector<Kind>{Kind::Space}));
  in.path_rates = {{"eth0", 2e6}, {"wlan0", 0.5}};
  p.total_bytes = 1000;
  p.done_bytes = 250;
  p.total_chunks = 4;
  p.done_chunks = 1;
  in.current_rate = 1.0;
  in.relay_limited = true;
  auto lines = status_lines_model(in);
  EXPECT_EQ(kinds(lines), (std::vector<Kind>{Kind::RelayNote, Kind::Bar, Kind::Text, Kind::Text, Kind::Space, Kind::PathRow}));
  EXPECT_FLOAT_EQ(lines[1].fraction, 0.25f);
  EXPECT_FLOAT_EQ(lines[1].width, 420);
  EXPECT_NE(lines[2].text.find("(1 / 4 chunks)"), std::string::npos) << lines[2].text;
  EXPECT_NE(lines[3].text.find("ETA \u2014"), std::string::npos) << lines[3].text;
  EXPECT_NE(lines[3].text.find("elapsed 0:00"), std::string::npos) << lines[3].text;
  EXPECT_EQ(lines[5].text, "  eth0");
  EXPECT_EQ(lines[5].tip, format_rate(2e6));

  in.current_rate = 250;
  in.elapsed_seconds = 61;
  p.done_bytes = 1000;
  lines = status_lines_model(in);
  EXPECT_NE(lines[3].text.find("ETA 0:00"), std::string::npos) << lines[3].text;
  EXPECT_NE(lines[3].text.find("elapsed 1:01"), std::string::npos) << lines[3].text;
  p.done_bytes = 5000;  // counters read without a common snapshot: the bar stays within [0, 1]
  EXPECT_FLOAT_EQ(status_lines_model(in)[1].fraction, 1.0f);
}

// The receivers of a fan-out send show on the sending side with the setting on; none yet: the
// waiting line; an idle receiver has no bar.
TEST(StatusLines, FanoutReceivers) {
  StatusInputs in;
  in.phase = kPhaseRunning;
  in.sending = true;
  in.allow_fanout = true;
  auto lines = status_lines_model(in);
  EXPECT_EQ(kinds(lines), (std::vector<Kind>{Kind::Space, Kind::Separator, Kind::Heading, Kind::Dim}));
  EXPECT_EQ(lines[2].text, fill_placeholder(tr("status.receivers"), "{n}", "0"));
  EXPECT_EQ(lines[3].text, tr("status.waiting_receivers_join"));
  // Each receiver by its own part of the sub-room (after the last '#'), not the code they share.
  in.receivers = {{"abc", "1111", true, 0.5, 2e6, "abc#7"}, {"solo", "2222", false, 0, 0, "solo"}};
  lines = status_lines_model(in);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3].text, "#7");
  EXPECT_EQ(lines[4].text, "#solo");
  EXPECT_EQ(lines[3].sas, "1111");
  EXPECT_TRUE(lines[3].relayed);
  EXPECT_FALSE(lines[3].idle);
  EXPECT_FLOAT_EQ(lines[3].fraction, 0.5f);
  EXPECT_TRUE(lines[4].idle);
  in.sending = false;
  EXPECT_TRUE(status_lines_model(in).empty()) << "never on the receiving side";
}

// The draw reads the record and the shell's rate in a headless frame.
TEST(StatusLines, DrawsFromTheRecord) {
  testing::HeadlessApp h;
  h.frame();
  GuiApp& app = *h.app;
  app.transfer_shared->value.phase = kPhaseRunning;
  app.transfer_progress->total_bytes = 100;
  app.transfer_progress->done_bytes = 40;
  app.speed_ewma = 10;
  app.session_role = 1;
  const auto in = status_inputs(app, h.clock.now());
  EXPECT_EQ(in.phase, kPhaseRunning);
  EXPECT_FALSE(in.sending);
  EXPECT_DOUBLE_EQ(in.current_rate, 10);
  ImGui::NewFrame();
  ImGui::Begin("status");
  status_progress_lines(app, h.clock.now());
  ImGui::End();
  ImGui::EndFrame();
}

}  // namespace
}  // namespace nilvo::gui
