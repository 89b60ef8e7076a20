#pragma once
// Shared formatters and the busy test that every view uses: sizes and rates in the units the
// user chose (two process-wide unit cells, atomic bytes any thread may read), whether a transfer
// runs, and the order of the speed-test history table.

#include "gui/app/transfer_shared.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nilvo::gui {

// storage_units_cell: 0 decimal (MB), 1 gigabytes for large sizes (GB), 2 binary (MiB); other
// values act as 0. speed_units_cell: 1 bytes per second (MB/s), other values bits (Mbps).
std::atomic<std::uint8_t>& storage_units_cell();
std::atomic<std::uint8_t>& speed_units_cell();

// In the units of storage_units_cell. A negative count is its signed integer and " B".
std::string format_size(std::int64_t n);
std::string format_size(std::int64_t n, std::uint8_t mode);
// In the units of speed_units_cell.
std::string format_rate(double bytes_per_second);
std::string format_rate(double bytes_per_second, std::uint8_t mode);

// A row of the speed-test history table (one of the speed-test page's records).
struct SpeedtestHistoryRow {
  std::uint64_t ts = 0;
  bool https = false;  // transport: QUIC (false) or HTTPS
  std::uint64_t streams = 0;
  bool multiconnect = false;
  std::uint64_t links = 0;
  double down_mbps = 0;
  double up_mbps = 0;
  std::optional<double> ping_ms;
};

// "QUIC ×8", "HTTPS · 2×4": the transport label the table sorts by.
std::string speedtest_transport_label(const SpeedtestHistoryRow& row);
// Whether row `a` sorts before row `b` by `column` (0 time, 1 transport label, 2 download,
// 3 upload, 4 ping with absent pings last; other columns: time), reversed when `descending`.
bool speedtest_history_order(std::span<const SpeedtestHistoryRow> rows, std::uint8_t column, bool descending,
                             std::size_t a, std::size_t b);

}  // namespace nilvo::gui
