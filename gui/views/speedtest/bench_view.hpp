#pragma once
// The hardware test card of the speed-test page: the title with Start, the running stage or the
// result's time and the row order, the last error in red, the eight rows (name, bar, value) of
// the last result with the write-droop warning, and the hint. Model functions first.

#include "gui/app/record.hpp"
#include "settings/bench_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui::views {

struct BenchRow {
  std::string name;
  std::string value;
  double rate = 0;  // bytes per second: the bar and the speed order
  bool ceiling = false;
  std::string tip;
};

// The eight rows of a result in `sort` order (0 default, 1 by speed, 2 by name; stable).
std::vector<BenchRow> bench_rows(const settings::BenchReport& report, std::uint8_t sort);
// The bars' full length: the largest of the six measured rates (NaN skipped), at least 1.
double bench_bar_scale(const std::vector<BenchRow>& rows);
// The droop warning's percentage: present when the write rate sank by more than 30%.
std::optional<long> bench_droop_percent(const settings::DiskBench& disk);
// A ceiling row's dimmed fill: each channel × 0.45 + 0.5, within 0..255.
toolkit::Rgba dimmed(toolkit::Rgba colour);
// The shown result: the stored hw_bench read back; none when absent or unreadable.
std::optional<settings::BenchReport> shown_bench(const SpeedtestPageState& page);

void bench_view(GuiApp& app, const SpeedtestComposition& view);

}  // namespace nilvo::gui::views
