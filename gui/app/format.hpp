#pragma once
// Shared formatters and the busy test that every view uses: sizes and rates in the units the
// user chose (two process-wide unit cells, atomic bytes any thread may read), a transfer's overall
// percentage and the hashing estimate's suffix, and whether a transfer runs.

#include "gui/app/transfer_shared.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::gui {

// storage_units_cell: core's one unit rule (core/format_bytes.hpp: 0 decimal (MB), 1 gigabytes
// for large sizes (GB), 2 binary (MiB); other values act as 0). speed_units_cell: 1 bytes per second (MB/s), other values bits (Mbps).
std::atomic<std::uint8_t>& storage_units_cell();
std::atomic<std::uint8_t>& speed_units_cell();

// In the units of storage_units_cell. A negative count is its signed integer and " B".
std::string format_size(std::int64_t n);
std::string format_size(std::int64_t n, std::uint8_t mode);
// In the units of speed_units_cell.
std::string format_rate(double bytes_per_second);
// A destination error in words for the receiver ("the destination has no space left", read-only,
// no permission to write: agent::disk_fault of it); any other error as it stands.
std::string disk_fault_words(std::string_view error);
std::string format_rate(double bytes_per_second, std::uint8_t mode);

// The overall percentage: done * 100 / total, clamped to 0..100, cut; 0 without a total.
int overall_percent(std::uint64_t done, std::uint64_t total);
// "" for 0 or less; else " · ETA 0:05" (M:SS below an hour, H:MM:SS from one on).
std::string format_eta_suffix(std::int64_t ms);

}  // namespace nilvo::gui
