/*
 * Turns numbers and transfer state into the short texts and flags the views draw. The one-argument
 * size and rate calls read a process-wide unit cell and pass it to the two-argument form, so a
 * change of unit shows at the next call. The transfer tests take the shared mutex themselves, so a
 * caller must not already hold it.
 */
#include "gui/app/format.hpp"

#include "core/format_bytes.hpp"
#include "agent/sink/sink.hpp"
#include "gui/app/i18n.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nilvo::gui {

std::atomic<std::uint8_t>& storage_units_cell() { return core::storage_units_mode(); }

// The cell starts at 0, so rates are in bits until something stores 1.
std::atomic<std::uint8_t>& speed_units_cell() {
  static std::atomic<std::uint8_t> cell{0};
  return cell;
}

std::string format_size(std::int64_t n, std::uint8_t mode) {
  if (n < 0) return fmt::format("{} B", n);
  return core::format_bytes(static_cast<std::uint64_t>(n),
                            mode <= 2 ? static_cast<core::StorageUnits>(mode) : core::StorageUnits::Decimal);
}

std::string format_size(std::int64_t n) { return format_size(n, storage_units_cell().load(std::memory_order_relaxed)); }

std::string format_rate(double r, std::uint8_t mode) {
  if (mode == 1) {
    if (r >= 1e9) return fmt::format("{:.2f} GB/s", r / 1e9);
    if (r >= 1e6) return fmt::format("{:.1f} MB/s", r / 1e6);
    return fmt::format("{:.0f} KB/s", r / 1000.0);
  }
  // Bytes become megabits: 12,500,000 bytes per second gives 100 Mbps, and 125,000,000 gives 1.00
  // Gbps.
  const double m = r * 8.0 / 1'000'000.0;
  if (m >= 1000.0) return fmt::format("{:.2f} Gbps", m / 1000.0);
  return fmt::format("{:.0f} Mbps", m);
}

std::string format_rate(double r) { return format_rate(r, speed_units_cell().load(std::memory_order_relaxed)); }

int overall_percent(std::uint64_t done, std::uint64_t total) {
  if (total < 1) return 0;
  // The product is taken in double, since done * 100 could wrap in 64 bits. 199 of 200 gives 99.5
  // and is cut to 99, so 100 waits for the last byte.
  const double p = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  if (std::isnan(p)) return 0;
  return static_cast<int>(std::clamp(p, 0.0, 100.0));
}

std::string format_eta_suffix(std::int64_t ms) {
  if (ms <= 0) return {};
  // Part seconds are cut: 500 ms gives 0:00, and 3,725,000 ms gives 1:02:05.
  const std::int64_t s = ms / 1000;
  const std::string time = s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60)
                                     : fmt::format("{}:{:02}", s / 60, s % 60);
  return " \u00b7 " + tr("common.eta") + " " + time;
}

bool transfer_busy(TransferShared& shared) {
  std::uint8_t phase = 0;
  {
    std::lock_guard lock(shared.mutex);
    phase = shared.value.phase;
  }
  return phase == kPhaseConnecting || phase == kPhaseRunning;
}

bool transfer_linked(TransferShared& shared) {
  std::lock_guard lock(shared.mutex);
  const auto& v = shared.value;
  // Phase, code and receivers are read under one lock, so they belong to the same moment.
  return v.phase == kPhaseRunning && (!v.sas_code.empty() || !v.receivers.empty());
}

TransferState started_transfer_state(std::uint64_t previous) {
  TransferState s;
  s.phase = kPhaseConnecting;
  s.session = previous + 1;
  return s;
}

std::string disk_fault_words(std::string_view error) {
  const auto fault = agent::disk_fault(error);
  if (!fault) return std::string(error);
  switch (*fault) {
    case agent::DiskFault::Full: return tr("client.fault_full");
    case agent::DiskFault::ReadOnly: return tr("client.fault_read_only");
    case agent::DiskFault::NoAccess: return tr("client.fault_no_access");
  }
  return std::string(error);
}

}  // namespace nilvo::gui
