#pragma once
// Byte counts for people, one rule for every program: the `storage_units` setting's choice.
//
//   decimal (the default, "mb")   powers of 1000, one decimal: "999 B", "1.5 KB", "104.9 MB"
//   gigabytes ("gb")              from 10,000,000 bytes on GB with two decimals ("0.01 GB"),
//                                 below that as decimal
//   binary ("mib")                powers of 1024, one decimal: "1023 B", "1.5 KiB", "100.0 MiB"
//
// The process's choice is one cell (storage_units_mode) that each front end sets from the
// settings it loaded, so the texts of the modules below them (a hub's quota refusal, a job's
// rate) use the same units as the page they appear on.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::core {

enum class StorageUnits : std::uint8_t { Decimal = 0, Gigabytes = 1, Binary = 2 };

// The process-wide choice (any thread reads it), and the choice it holds (a byte above 2 reads
// as decimal).
std::atomic<std::uint8_t>& storage_units_mode();
StorageUnits storage_units_in_use();
// The setting's word: "mib" binary, "gb" gigabytes, anything else (or none) decimal; and back.
StorageUnits storage_units_of(const std::optional<std::string>& setting);
std::string_view storage_units_word(StorageUnits units);

std::string format_bytes(std::uint64_t n, StorageUnits units);
// In the process's choice.
std::string format_bytes(std::uint64_t n);

// A rate in bytes per second, by the same rule: the whole bytes of a second and "/s"
// ("976 B/s", "1.0 MB/s", "976.6 KiB/s"). The gigabytes choice is for amounts: rates under it
// read as decimal. A rate below 0 or not a number reads as 0.
std::string format_byte_rate(double bytes_per_second, StorageUnits units);
// In the process's choice.
std::string format_byte_rate(double bytes_per_second);

}  // namespace nilvo::core
