#pragma once
// The hardware benchmark's record (`BenchReport`), as stored in the settings' `hw_bench` and read
// back by every program: the benchmark pages, and the transfer ledger's hardware ceilings. It
// lives with the settings so that the engine reads it without the benchmark's module.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nilvo::settings {

struct DiskBench {
  double write_bps = 0;
  double read_bps = 0;
  double write_head_bps = 0;
  double write_tail_bps = 0;
  double rand_read_bps = 0;
  double rand_read_iops = 0;
  double rand_write_bps = 0;
  double rand_write_iops = 0;
};

struct BenchReport {
  std::uint64_t when_ms = 0;
  std::uint64_t mib = 0;
  std::string dir;
  DiskBench disk;
  double hash_bps = 0;
  double crypto_bps = 0;
  std::optional<double> loopback_bps;
  std::optional<double> crypto_chacha_bps;
};

// The record as JSON, keys in the record's order; a rate that is not finite is null.
nlohmann::ordered_json bench_report_json(const BenchReport& report);

// The stored record read back, from an object with the record's names (other keys skipped; the
// six first fields required, the two last optional, absent when missing or null) or from an
// array of its values in order, 6 to 8 of them (the two optional rates may be left out at its
// end); `disk` likewise, all 8 of its rates required. A rate is any
// JSON number, or null for one that was written as not finite (it reads as NaN); `when_ms` and
// `mib` are unsigned integers. Errors: "missing field `NAME`", "invalid length N, expected
// struct BenchReport with 8 elements", "invalid type: KIND, expected struct BenchReport" (the same
// with "struct DiskBench"), "invalid type: KIND, expected f64" / "… expected u64" / "… expected a
// string", "invalid value: integer `-1`, expected u64".
std::expected<DiskBench, std::string> disk_bench_from_json(const nlohmann::json& value);
std::expected<BenchReport, std::string> bench_report_from_json(const nlohmann::json& value);

}  // namespace nilvo::settings
