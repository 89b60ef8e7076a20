#pragma once
// The handler of `nilvo cloud`: builds the hosted cloud client from the family's options, the
// saved settings and the environment, and runs one subcommand.

#include "cli/args.hpp"
#include "cloud/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nilvo::cli {

boost::asio::awaitable<std::expected<void, std::string>> run_cloud_subcommand(Cloud cloud);

// Texts of the arms, kept apart for their tests.
// "unlimited" for 0, else format_bytes.
std::string format_limit(std::uint64_t n);
// "measured {age} over {protocol}: 1× {single}, {n}× {parallel}, QUIC {quic}".
std::string speedtest_summary(const cloud::SpeedtestRecord& record, std::int64_t now);
// A rate in bytes per second as "{format_bytes}/s" (fraction dropped, NaN and negatives 0).
std::string rate_text(double bps);
// "  {d}: parallel is {r}× faster → …" or "  {d}: parallel ≈ single ({r}×) → …".
std::string verdict_line(std::string_view direction, double single, double parallel);

}  // namespace nilvo::cli
