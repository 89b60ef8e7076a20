#pragma once
// `nilvo speedtest`: the speed test against a hub with a live line on standard error and the
// result lines on standard output.

#include "cli/args.hpp"
#include "speedtest/speedtest.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace nilvo::cli {

// The result lines of a finished run.
std::string speedtest_report_text(const speedtest::SpeedtestReport& report);
// The live line for a snapshot of the run ("\r" first, padded to 60 columns).
std::string speedtest_live_line(const speedtest::SpeedtestLive& live);

boost::asio::awaitable<std::expected<void, std::string>> run_speedtest_command(Speedtest cmd, bool https);

}  // namespace nilvo::cli
