#pragma once
// The speed-test history as an HTML page and as a CSV file, every run in the history's own order
// (newest first), whatever the history card's filter and sort.
//
// The CSV file is read by spreadsheets, which run a cell that begins with "=", "+", "-" or "@" as a
// formula: every text field is quoted (inner quotes doubled) and such a leading character is
// preceded by an apostrophe; the address column keeps my_ip only when it reads as an IP address
// (else the field is empty), so no text the hub or a server sent can become a formula or a
// further column.

#include "speedtest/speedtest.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::gui::views {

// `when_ms` (Unix milliseconds) in the local time zone with strftime's `format`; empty when the
// calendar cannot hold it.
std::string format_local_time(std::uint64_t when_ms, const char* format);
// "QUIC ×8"; for a multiconnect run "QUIC · 2×4" (links, at least 1, and streams per link, at
// least 1).
std::string transport_label(const speedtest::SpeedtestReport& run);
// "&" → "&amp;", "<" → "&lt;", ">" → "&gt;"; quotes stay.
std::string html_escape(std::string_view text);
// A CSV text field: quoted, inner quotes doubled, a leading = + - @ preceded by an apostrophe.
std::string csv_text_field(std::string_view text);

// The page's texts, translated by the caller: the title of the page (Previous runs) and the
// header cells (Speed test, Server, Transport, Seconds per direction, Ping (RTT), Download,
// Upload, Per-link breakdown).
struct HistoryHtmlTexts {
  std::string title, when, server, transport, seconds, rtt, download, upload, links;
};
std::string speedtest_history_html(const std::vector<speedtest::SpeedtestReport>& runs, const HistoryHtmlTexts& texts,
                                   std::uint64_t export_ms);
std::string speedtest_history_csv(const std::vector<speedtest::SpeedtestReport>& runs);

// Writes `text` as `file` (core's atomic writer, 0644: the old content or the new, never a part);
// the system's error text on failure.
std::expected<void, std::string> write_history_export(const std::filesystem::path& file, std::string_view text);

}  // namespace nilvo::gui::views
