/*
 * Draws the benchmark part of the speed-test page from the report stored as JSON in the page
 * state. On each call bench_view parses that report, draws the title row with the run button and
 * sort chooser, then turns the report into rows and draws them as bars on one common scale. The
 * calculations are kept in functions that draw nothing, apart from the bar geometry in bench_row.
 * A missing or unreadable report leaves just the title row, a possible error and the hint.
 */
#include "gui/views/speedtest/bench_view.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/views/speedtest/bench_task.hpp"
#include "gui/views/speedtest/history_export.hpp"
#include "speedtest/benchmark.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace nilvo::gui::views {

namespace {

const ImVec4 kErrorColour(200 / 255.0f, 90 / 255.0f, 90 / 255.0f, 1.0f);
constexpr float kRowSize = 11;

std::string iops(double v) { return fmt::format("{:.0f}", v); }

}  // namespace

// Each row keeps the raw rate beside its formatted text, since sorting and bar lengths need the
// number. Sort 1 puts the fastest first and 2 orders by the translated name; other values keep the
// order written here. The sorts are stable, so rows with equal keys stay in that order.
std::vector<BenchRow> bench_rows(const settings::BenchReport& r, std::uint8_t sort) {
  const auto& d = r.disk;
  const std::string seq = tr("bench.disk_seq") + " · ", rnd = tr("bench.disk_rand") + " · ";
  const double send = speedtest::bench_send_ceiling(r), recv = speedtest::bench_recv_ceiling(r);
  std::vector<BenchRow> rows{
      {seq + tr("bench.write"), format_rate(d.write_bps), d.write_bps, false, tr("bench.tip.seq_write")},
      {seq + tr("bench.read"), format_rate(d.read_bps), d.read_bps, false, tr("bench.tip.seq_read")},
      {rnd + tr("bench.read"), format_rate(d.rand_read_bps) + " (" + iops(d.rand_read_iops) + " IOPS)", d.rand_read_bps,
       false, tr("bench.tip.rand_read")},
      {rnd + tr("bench.write"), format_rate(d.rand_write_bps) + " (" + iops(d.rand_write_iops) + " IOPS)",
       d.rand_write_bps, false, tr("bench.tip.rand_write")},
      {"BLAKE3", format_rate(r.hash_bps), r.hash_bps, false, tr("bench.tip.hash")},
      {tr("bench.crypto_row"), format_rate(r.crypto_bps), r.crypto_bps, false, tr("bench.tip.crypto")},
      {tr("bench.send_ceiling"), "≈ " + format_rate(send), send, true, tr("bench.tip.send_ceiling")},
      {tr("bench.recv_ceiling"), "≈ " + format_rate(recv), recv, true, tr("bench.tip.recv_ceiling")},
  };
  if (sort == 1) {
    std::stable_sort(rows.begin(), rows.end(), [](const BenchRow& a, const BenchRow& b) { return a.rate > b.rate; });
  } else if (sort == 2) {
    std::stable_sort(rows.begin(), rows.end(), [](const BenchRow& a, const BenchRow& b) { return a.name < b.name; });
  }
  return rows;
}

double bench_bar_scale(const std::vector<BenchRow>& rows) {
  // Starting at 1 keeps the later division by the scale away from zero when the measured rates are
  // all zero or NaN. Ceilings are left out because they are derived, not measured: with measured
  // rates of 500 and 2000 and a ceiling of 3000 the scale is 2000, and the ceiling's bar is cut to
  // full length.
  double scale = 1;
  for (const auto& row : rows) {
    if (!row.ceiling && !std::isnan(row.rate)) scale = std::max(scale, row.rate);
  }
  return scale;
}

std::optional<long> bench_droop_percent(const settings::DiskBench& disk) {
  const double droop = speedtest::bench_write_droop(disk);
  // Written as a negated comparison so that NaN also gives no warning. Exactly 0.3 gives none
  // either, while 0.42 is reported as 42.
  if (!(droop > 0.3)) return std::nullopt;
  return std::lround(droop * 100);
}

toolkit::Rgba dimmed(toolkit::Rgba c) {
  // Each channel times 0.45 plus 0.5, cut to 0..255 and to its whole part.
  auto ch = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::clamp(v * 0.45 + 0.5, 0.0, 255.0)); };
  return toolkit::Rgba{ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

std::optional<settings::BenchReport> shown_bench(const SpeedtestPageState& page) {
  if (!page.bench_report) return std::nullopt;
  auto read = settings::bench_report_from_json(*page.bench_report);
  if (!read) return std::nullopt;
  return std::move(*read);
}

namespace {

// The card's inner margin (the central panel's card frame): the right edge stays clear of it.
constexpr float kCardInset = 12;
constexpr std::array<const char*, 3> kBenchSortKeys = {"bench.sort.default", "bench.sort.speed", "bench.sort.name"};

void bench_sort_chooser(SpeedtestPageState& page) {
  const auto& keys = kBenchSortKeys;
  // An out-of-range sort value falls back to the default entry, in step with bench_rows, which
  // leaves the rows unsorted for such a value.
  const std::uint8_t current = page.bench_sort < 3 ? page.bench_sort : 0;
  if (begin_combo("##bench-sort", tr(keys[current]), 150)) {
    for (std::uint8_t i = 0; i < 3; ++i) {
      if (choice(tr(keys[i]), i == current)) page.bench_sort = i;
    }
    end_combo();
  }
}

void bench_title_row(GuiApp& app, bool running, const std::optional<settings::BenchReport>& report) {
  auto& page = app.speedtest_page;
  strong_text(tr("bench.title"));
  ImGui::SameLine();
  ImGui::BeginDisabled(running);
  const auto& palette = toolkit::tk().palette;
  ImGui::PushStyleColor(ImGuiCol_Button, palette.selection_fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  const bool start = toolkit::button(tr("bench.run") + "##bench");
  ImGui::PopStyleColor(2);
  ImGui::EndDisabled();
  if (start && !running) start_benchmark(app);
  if (running) {
    ImGui::SameLine();
    // The stage cell's text completes the translation key, so "disk" looks up "bench.stage.disk".
    // A new stage name in bench_stage_name therefore needs a matching text.
    weak_text(tr("bench.stage." + page.bench_stage->copy()));
  }
  if (report) {
    const std::string when = format_local_time(report->when_ms, "%d.%m %H:%M");
    ImGui::SameLine();
    // The chooser and the time are placed as one right-aligned group, so their joint width must be
    // known before either is drawn. The 150 here has to match the width passed to begin_combo in
    // bench_sort_chooser.
    const float combo = combo_width(tr(kBenchSortKeys[page.bench_sort < 3 ? page.bench_sort : 0]), 150);
    toolkit::align_right(combo + ImGui::GetStyle().ItemSpacing.x + toolkit::text_width(when), kCardInset);
    bench_sort_chooser(page);
    ImGui::SameLine();
    weak_text(when);
  }
}

void bench_row(const BenchRow& row, double scale) {
  const auto& palette = toolkit::tk().palette;
  ImGui::PushFont(toolkit::tk().fonts.at(kRowSize));
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::PushStyleColor(ImGuiCol_Text, palette.noninteractive.fg_stroke.color.vec4());
  ImGui::TextUnformatted(row.name.c_str());
  ImGui::PopStyleColor();
  toolkit::trace_last_item("bench-row", row.name);
  hover_text(row.tip);
  ImGui::SameLine();
  // Bars begin at a fixed offset from the row's start, so they line up whatever the length of the
  // name.
  ImGui::SetCursorScreenPos(ImVec2(start.x + 210, ImGui::GetCursorScreenPos().y));
  // Keeps 160 free for the value text: with 500 available the bar is 340 wide. In a narrow window
  // it stops shrinking at 60.
  const float bar = std::max(ImGui::GetContentRegionAvail().x - 160, 60.0f);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // Centres the bar, 8 high, within the text line.
  const float y = pos.y + (ImGui::GetTextLineHeight() - 8) / 2;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(pos.x, y), ImVec2(pos.x + bar, y + 8), palette.faint_bg.u32(), 4);
  // NaN counts as zero and draws no fill. The upper limit matters for ceilings, which can exceed
  // the scale.
  const double part = std::clamp(std::isnan(row.rate) ? 0.0 : row.rate / scale, 0.0, 1.0);
  if (part > 0) {
    const toolkit::Rgba fill = row.ceiling ? dimmed(palette.selection_fill) : palette.selection_fill;
    dl->AddRectFilled(ImVec2(pos.x, y), ImVec2(pos.x + bar * static_cast<float>(part), y + 8), fill.u32(), 4);
  }
  // Draw-list shapes take no space in the layout, so this item reserves the bar's area and lets
  // SameLine put the value to its right.
  ImGui::Dummy(ImVec2(bar, ImGui::GetTextLineHeight()));
  ImGui::SameLine();
  ImGui::TextUnformatted(row.value.c_str());
  toolkit::trace_last_item("bench-value", row.value);
  ImGui::PopFont();
}

}  // namespace

void bench_view(GuiApp& app, const SpeedtestComposition& view) {
  auto& page = app.speedtest_page;
  const auto report = shown_bench(page);
  bench_title_row(app, view.bench_running, report);
  if (page.bench_error) coloured_text(*page.bench_error, kErrorColour);
  if (report) {
    const auto rows = bench_rows(*report, page.bench_sort);
    const double scale = bench_bar_scale(rows);
    // Holds back height for what follows the rows, more of it when there is history to show. With
    // 400 available and a history, 140 remains and is raised to the minimum of 150; the list never
    // grows beyond the height computed for its rows, and scrolls when it gets less.
    const float free = ImGui::GetContentRegionAvail().y - (view.history.empty() ? 90.0f : 260.0f);
    const float rows_height = static_cast<float>(rows.size()) * ImGui::GetTextLineHeightWithSpacing() + 8;
    ImGui::BeginChild("##bench-rows", ImVec2(0, std::min(rows_height, std::max(free, 150.0f))), false);
    for (const auto& row : rows) bench_row(row, scale);
    ImGui::EndChild();
    if (const auto pct = bench_droop_percent(report->disk)) {
      coloured_text(fill_placeholder(tr("bench.droop"), "{pct}", std::to_string(*pct)), kErrorColour);
    }
  }
  small_weak(tr("bench.hint"), kCardInset);
}

}  // namespace nilvo::gui::views
