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
std::string bench_report_text(const speedtest::BenchReport& report, bool has_aes);

boost::asio::awaitable<std::expected<void, std::string>> run_hardware_benchmark_command(
    BenchmarkCommand::Hardware hardware, bool json);

}  // namespace nilvo::cli
