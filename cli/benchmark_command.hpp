#pragma once
// `nilvo benchmark hardware`: the shared hardware benchmark (speedtest/benchmark.hpp) with its
// progress lines on standard error and the report on standard output.

#include "cli/family_args.hpp"
#include "speedtest/benchmark.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace nilvo::cli {

// The report lines of standard output (text mode).
std::string bench_report_text(const settings::BenchReport& report, bool has_aes);
// The report as --json prints it: the record alone (no "event" member), indented by two spaces
// a level, one member a line, in the record's order, followed by a line feed.
std::string bench_report_json_text(const settings::BenchReport& report);

boost::asio::awaitable<std::expected<void, std::string>> run_hardware_benchmark_command(
    BenchmarkCommand::Hardware hardware, bool json);

}  // namespace nilvo::cli
