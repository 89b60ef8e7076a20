/*
 * Runs the speed test while a second task redraws a status line, then prints the report. The two
 * tasks share a SpeedtestControl: the run moves its stage along, and the line polls it and ends
 * when the stage is outside 1 to 4. The command therefore sets the stage before it spawns the
 * line, and sets a final stage before it joins it.
 */
#include "cli/speedtest_command.hpp"

#include "settings/setting_ranges.hpp"

#include "cli/console.hpp"
#include "cli/sanitize.hpp"
#include "core/format_bytes.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

namespace nilvo::cli {

namespace asio = boost::asio;

namespace {

std::string rate(double bps) { return core::format_byte_rate(bps); }

}  // namespace

std::optional<std::string> speedtest_progress_text(const speedtest::SpeedtestProgress& live) {
  static constexpr std::array<std::string_view, 4> kLabels = {"connecting", "ping", "download", "upload"};
  // This guard must come before the lookup: stages 1 to 4 map to entries 0 to 3, and any other
  // stage would index outside the array.
  if (live.stage < 1 || live.stage > 4) return std::nullopt;
  return fmt::format("\r[{:<10}] {:>12}   ", kLabels[live.stage - 1], rate(live.live_bps));
}

asio::awaitable<void> speedtest_progress_line(speedtest::SpeedtestControl control) {
  for (;;) {
    // The sleep comes first, so the first line appears after 200 ms and a finished test is noticed
    // at most about that long after its end.
    auto sleeping = runtime::sleep_for(std::chrono::milliseconds(200), runtime::OnCancel::Quiet);
    co_await std::move(sleeping);
    const auto line = speedtest_progress_text(control.snapshot());
    if (!line) co_return;  // no phase runs: the test is over
    draw_status_line(*line);
  }
}

std::string speedtest_report_text(const speedtest::SpeedtestReport& r) {
  std::string out = "Server:    " + sanitize_for_terminal(r.server_name) + "\n";  // as the server names itself
  out += fmt::format("Transport: {} × {} streams, {} s each way{}\n", r.https ? "HTTPS" : "QUIC", r.streams, r.secs,
                     r.multiconnect ? "  (multiconnect)" : "");
  if (r.ping_ms) out += fmt::format("Ping:      {:.1f} ms\n", *r.ping_ms);
  out += "Download:  " + rate(r.down_bps) + "\n";
  out += "Upload:    " + rate(r.up_bps) + "\n";
  for (const auto& l : r.links) {
    out += fmt::format("  link {:<20} ↓ {}   ↑ {}\n", l.label, rate(l.down_bps), rate(l.up_bps));
  }
  return out;
}

std::vector<std::string> speedtest_range_notes(const Speedtest& cmd, bool https) {
  std::vector<std::string> notes;
  const auto streams = settings::setting_range("speedtest_streams");
  const auto secs = settings::setting_range("speedtest_secs");
  // QUIC runs one stream a link whatever --streams asks for (the report says so): no note there.
  if (https && !settings::within_setting_range("speedtest_streams", cmd.streams)) {
    notes.push_back(fmt::format("note: --streams {} is outside {} to {}: the test runs {} stream(s)\n", cmd.streams,
                                streams->min, streams->max, std::clamp<std::uint64_t>(cmd.streams, streams->min, streams->max)));
  }
  if (!settings::within_setting_range("speedtest_secs", cmd.secs)) {
    notes.push_back(fmt::format("note: --secs {} is outside {} to {}: the test runs {} s each way\n", cmd.secs, secs->min,
                                secs->max, std::clamp<std::uint64_t>(cmd.secs, secs->min, secs->max)));
  }
  return notes;
}

asio::awaitable<std::expected<void, std::string>> run_speedtest_command(Speedtest cmd, bool https) {
  for (const auto& note : speedtest_range_notes(cmd, https)) print_stderr(note);
  speedtest::SpeedtestOptions options;
  options.server = cmd.server;
  options.interfaces = cmd.interface;
  // The count goes in as typed. The notes above only announce the clamping and change nothing
  // here.
  options.streams = cmd.streams;
  options.secs = cmd.secs;
  options.https = https;
  // Naming interfaces switches multiconnect on, even without the flag.
  options.multiconnect = cmd.multiconnect || !cmd.interface.empty();
  speedtest::SpeedtestControl control;
  // Must precede the spawn below: a line that finds no phase running at its first look would end
  // for good.
  set_live_phase(control, 1);
  auto ex = co_await asio::this_coro::executor;
  auto display = runtime::spawn(ex, speedtest_progress_line(control));
  auto running = speedtest::speedtest_run(options, control);
  auto report = co_await std::move(running);
  {
    // The inner block releases the lock before the join suspends, so the mutex is not held across
    // an await. The stages set here, 5, 0 and 6, all lie outside 1 to 4, which is what lets the
    // line end.
    std::lock_guard g(*control.lock);
    if (report) {
      control.live->stage = 5;
    } else if (report.error() == speedtest::kCancelled) {
      control.live->stage = 0;
    } else {
      control.live->stage = 6;
      control.live->error = report.error();
    }
  }
  auto joining = display.join();  // ends at its next look, now that no phase runs
  (void)co_await std::move(joining);
  // The status line is 28 columns wide (a label of 10, a rate of 12, brackets and spaces), so 60
  // blanks wipe it before the report or an error is shown.
  print_stderr("\r" + std::string(60, ' ') + "\r");
  if (!report) co_return std::unexpected(report.error());
  print_stdout(speedtest_report_text(*report));
  co_return std::expected<void, std::string>{};
}

}  // namespace nilvo::cli
