/*
 * Checks a speed limit given as a number, and turns typed text into one that has passed the same
 * check.
 */
#include "settings/speed_limit.hpp"

#include <charconv>
#include <cmath>

namespace nilvo::settings {

std::optional<SpeedLimitProblem> speed_limit_problem(double mbps) {
  // NaN fails both range comparisons, so without this line it would come out as `NotWhole`.
  if (!std::isfinite(mbps)) return SpeedLimitProblem::NotANumber;
  if (mbps < 0 || mbps > kSpeedLimitMaxMbps) return SpeedLimitProblem::OutOfRange;
  if (mbps != std::floor(mbps)) return SpeedLimitProblem::NotWhole;
  return std::nullopt;
}

std::expected<double, SpeedLimitProblem> parse_speed_limit(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // Tested before `ec`, so "1e999x" is `NotANumber` while "1e999", read to its end, is
  // `OutOfRange`.
  if (text.empty() || stop != end) return std::unexpected(SpeedLimitProblem::NotANumber);
  if (ec == std::errc::result_out_of_range) return std::unexpected(SpeedLimitProblem::OutOfRange);
  if (ec != std::errc()) return std::unexpected(SpeedLimitProblem::NotANumber);
  if (auto problem = speed_limit_problem(value)) return std::unexpected(*problem);
  return value;
}

}  // namespace nilvo::settings
