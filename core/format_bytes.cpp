/*
 * Writes byte counts and rates as short texts in decimal, gigabyte or binary units. The overloads
 * without a units argument read the process-wide cell and pass its choice on to those that take
 * one.
 */
#include "core/format_bytes.hpp"

#include <fmt/format.h>

#include <limits>

namespace nilvo::core {

namespace {

// Divides until the value is below base or the last unit is reached. With base 1000, 104857600
// becomes 104857.6, then 104.8576, and prints "104.9 MB"; 5e15 stops at "5000.0 TB".
std::string stepped(std::uint64_t n, double base, const char* const units[4]) {
  if (static_cast<double>(n) < base) return fmt::format("{} B", n);
  double v = static_cast<double>(n) / base;
  int unit = 0;
  while (v >= base && unit < 3) {
    v /= base;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, units[unit]);
}

}  // namespace

std::atomic<std::uint8_t>& storage_units_mode() {
  static std::atomic<std::uint8_t> mode{0};
  return mode;
}

StorageUnits storage_units_of(const std::optional<std::string>& setting) {
  // An empty optional equals no word, so a missing setting falls through to Decimal.
  if (setting == "mib") return StorageUnits::Binary;
  if (setting == "gb") return StorageUnits::Gigabytes;
  return StorageUnits::Decimal;
}

std::string_view storage_units_word(StorageUnits units) {
  switch (units) {
    case StorageUnits::Binary: return "mib";
    case StorageUnits::Gigabytes: return "gb";
    case StorageUnits::Decimal: break;
  }
  return "mb";
}

std::string format_bytes(std::uint64_t n, StorageUnits units) {
  static const char* const kDecimal[4] = {"KB", "MB", "GB", "TB"};
  static const char* const kBinary[4] = {"KiB", "MiB", "GiB", "TiB"};
  // Smaller amounts under Gigabytes drop to the decimal steps on the last line.
  if (units == StorageUnits::Gigabytes && n >= 10'000'000) return fmt::format("{:.2f} GB", static_cast<double>(n) / 1e9);
  if (units == StorageUnits::Binary) return stepped(n, 1024.0, kBinary);
  return stepped(n, 1000.0, kDecimal);
}

StorageUnits storage_units_in_use() {
  const auto mode = storage_units_mode().load(std::memory_order_relaxed);
  // The cell can hold any byte, so the range is checked before the cast.
  return mode <= 2 ? static_cast<StorageUnits>(mode) : StorageUnits::Decimal;
}

std::string format_bytes(std::uint64_t n) { return format_bytes(n, storage_units_in_use()); }

std::string format_byte_rate(double bps, StorageUnits units) {
  std::uint64_t whole = 0;
  // The literal rounds to 2^64 as a double; casting that or more to uint64 would be undefined,
  // hence the clamp.
  if (bps >= 18446744073709551615.0) whole = std::numeric_limits<std::uint64_t>::max();
  else if (bps >= 1.0) whole = static_cast<std::uint64_t>(bps);  // NaN and below 1 read as 0
  return format_bytes(whole, units == StorageUnits::Binary ? StorageUnits::Binary : StorageUnits::Decimal) + "/s";
}

std::string format_byte_rate(double bps) { return format_byte_rate(bps, storage_units_in_use()); }

}  // namespace nilvo::core
