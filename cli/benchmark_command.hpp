#pragma once
// `nilvo benchmark hardware`: the shared hardware benchmark (speedtest/benchmark.hpp) with its
// progress lines on standard error and the report on standard output.

#include "cli/family_args.hpp"
#include "speedtest/benchmark.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace nilvo::cli {

// The report lines of standard output (text mode).
std::string bench_report_text(const settings::BenchReport& report, bool has_aes);
// The report as the one JSON line of --json: {"event":"benchmark", ...the stored record's members}.
nlohmann::json bench_report_event(const settings::BenchReport& report);

boost::asio::awaitable<std::expected<void, std::string>> run_hardware_benchmark_command(
    BenchmarkCommand::Hardware hardware, bool json);

}  // namespace nilvo::cli
