#pragma once
// The history card of the speed-test page: the title with the two export buttons, the filter
// row (text and a QUIC / HTTPS toggle) and the table of the runs that pass the filter, in the
// order of the column the user picked. A click on a run's date shows that run in the results
// card. Everything works on the frame's copy of the history (newest first); an index names a
// run's position there.
//
// The export buttons open the platform's save dialog and write the file on the blocking pool
// (the frame keeps drawing); the outcome comes back for the toast.

#include "gui/app/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui::views {

// The run's text the filter searches: short time, transport label, link labels joined by "+"
// and my_ip, blank-separated, in lower case (the server name is not searched).
std::string history_search_text(const speedtest::SpeedtestReport& run);
// " (eth0+wlan0)" for a multiconnect run with links; empty otherwise.
std::string history_link_suffix(const speedtest::SpeedtestReport& run);
// Whether run `a` sorts before run `b` by `column` (0 time, 1 transport label, 2 download,
// 3 upload, 4 ping with an absent ping the largest; NaN compares equal), reversed when
// `descending`.
bool history_order(const speedtest::SpeedtestReport& a, const speedtest::SpeedtestReport& b, std::uint8_t column,
                   bool descending);
// The indices of the runs that pass the filter (transport 0 all, 1 QUIC, 2 HTTPS; the text
// trimmed and lower-cased, a substring of history_search_text), stably sorted.
std::vector<std::size_t> history_rows(const std::vector<speedtest::SpeedtestReport>& history,
                                      const SpeedtestPageState& page);
// A header click: the same column flips the order, another one sorts it from the largest down.
void history_header_clicked(SpeedtestPageState& page, std::uint8_t column);
// A transport toggle click: its value, or 0 when it already had it.
void history_transport_clicked(SpeedtestPageState& page, std::uint8_t value);
// Whether the date cell of `index` is drawn selected.
bool history_row_selected(const SpeedtestPageState& page, std::size_t index, bool run_shown);

// The two formats of the export.
enum class ExportKind : std::uint8_t { Html, Csv };
// The file's whole text for the frame's copy of the history.
std::string export_text(ExportKind kind, const std::vector<speedtest::SpeedtestReport>& history, std::uint64_t now_ms);
// Starts the export on the blocking pool (none while one runs): the save dialog, then the write;
// the toast's text ("History exported" or the system's error) comes back in export_news, nothing
// when the dialog was cancelled.
void export_speedtest_history(GuiApp& app, ExportKind kind, const std::vector<speedtest::SpeedtestReport>& history);
// Moves a finished export's text into the toast (the flash notice).
void take_export_news(GuiApp& app, runtime::SteadyTime now);

void speedtest_history_view(GuiApp& app, const SpeedtestComposition& view);

}  // namespace nilvo::gui::views
