#pragma once
// `nilvo speedtest`: the speed test against a hub with a live line on standard error and the
// result lines on standard output.

#include "cli/args.hpp"
#include "speedtest/speedtest.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::cli {

// The result lines of a finished run.
std::string speedtest_report_text(const speedtest::SpeedtestReport& report);
// The progress line for a snapshot of the run: "\r[<phase, 10 wide>] <rate/s, 12 wide>   ",
// overwritten in place each time; nothing when no phase (connecting, ping, download, upload) runs.
std::optional<std::string> speedtest_progress_text(const speedtest::SpeedtestProgress& live);
// Keeps that line up to date on standard error every 200 ms; ends at the first look that finds
// no phase running.
boost::asio::awaitable<void> speedtest_progress_line(speedtest::SpeedtestControl control);

// The notes on standard error for --streams (HTTPS) and --secs outside the ranges the test runs
// with (it clamps them): "note: --secs 30 is outside 1 to 20: the test runs 20 s each way".
std::vector<std::string> speedtest_range_notes(const Speedtest& cmd, bool https);

boost::asio::awaitable<std::expected<void, std::string>> run_speedtest_command(Speedtest cmd, bool https);

}  // namespace nilvo::cli
