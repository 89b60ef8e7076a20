#pragma once
// The speed limit a user sets (`bandwidth_mbps`): a whole number of Mbit/s from 0 (no limit) to
// 100000, as the desktop client's field and `nilvo config set` take it. The settings file holds
// any number (a value written elsewhere reads unchanged); this is the rule for what a user types.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace nilvo::settings {

inline constexpr double kSpeedLimitMaxMbps = 100000;

enum class SpeedLimitProblem : std::uint8_t { NotANumber, NotWhole, OutOfRange };

// Why `mbps` cannot be set as the speed limit, or nothing when it can.
std::optional<SpeedLimitProblem> speed_limit_problem(double mbps);

// A typed limit: the white space at its ends dropped, then a decimal number ("50", "2.5e1"; no
// sign other than a leading "-", which reads as the number it makes and is then out of range).
std::expected<double, SpeedLimitProblem> parse_speed_limit(std::string_view text);

}  // namespace nilvo::settings
