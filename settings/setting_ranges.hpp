#pragma once
// The whole-number settings whose readers take a value only within a range: `nilvo config set`
// refuses a value outside it (naming the range), and a reader passes over a stored one outside it.
// `bandwidth_mbps` has its own rule (speed_limit.hpp).
//
//   setting             range   reader
//   s3_parallelism      1..32   the S3 transfers' connections (the web page offers 1 to 32)
//   speedtest_streams   1..16   the speed test's streams
//   speedtest_secs      1..20   the speed test's seconds a direction

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nilvo::settings {

struct SettingRange {
  std::string_view key;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};

inline constexpr std::array<SettingRange, 3> kSettingRanges{{
    {"s3_parallelism", 1, 32},
    {"speedtest_streams", 1, 16},
    {"speedtest_secs", 1, 20},
}};

// The range of `key`; nothing for a setting without one.
constexpr std::optional<SettingRange> setting_range(std::string_view key) {
  const auto* found = std::find_if(kSettingRanges.begin(), kSettingRanges.end(),
                                   [key](const SettingRange& r) { return r.key == key; });
  if (found == kSettingRanges.end()) return std::nullopt;
  return *found;
}

// Whether `value` lies within the range of `key` (a setting without one takes every value).
constexpr bool within_setting_range(std::string_view key, std::uint64_t value) {
  const auto range = setting_range(key);
  return !range || (value >= range->min && value <= range->max);
}

}  // namespace nilvo::settings
