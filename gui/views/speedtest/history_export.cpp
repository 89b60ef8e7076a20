/*
 * Turns a list of speed-test runs into one string, either an HTML table or CSV text, and writes
 * such a string to a file. The two builders put a fixed head in front and call html_row or
 * csv_line once per run, in the order the list has. Those helpers take the stored values and
 * format rates, times and addresses the same way, while outside text goes through html_escape or
 * csv_text_field, whichever suits the target. Nothing is kept between calls, and building the text
 * is separate from writing it, so a caller can do the two steps on different threads.
 */
#include "gui/views/speedtest/history_export.hpp"

#include "core/atomic_file.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <ctime>

namespace nilvo::gui::views {

namespace {

// Bytes per second to megabits per second, with a megabit of 1,000,000 bits: 1,250,000 becomes 10.
double mbps(double bps) { return bps * 8.0 / 1'000'000.0; }

const char* transport_name(const speedtest::SpeedtestReport& run) { return run.https ? "HTTPS" : "QUIC"; }

// my_ip as the CSV and the page write it: only an address.
std::optional<std::string> address_text(const std::optional<std::string>& ip) {
  // What comes back is the parsed address printed again, not the received text, so equal addresses
  // come out in one spelling. Absent and unparsable input both give nullopt, which the page shows
  // as a dash and the CSV as an empty field.
  if (!ip) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(*ip, ec);
  if (ec) return std::nullopt;
  return addr.to_string();
}

// With `escape` only the labels are escaped; `sep` is written as given, so it must already suit
// the target.
std::string joined_labels(const speedtest::SpeedtestReport& run, std::string_view sep, bool escape) {
  std::string out;
  for (std::size_t i = 0; i < run.links.size(); ++i) {
    if (i > 0) out += sep;
    out += escape ? html_escape(run.links[i].label) : run.links[i].label;
  }
  return out;
}

constexpr const char* kStyle =
    "body{font-family:'Segoe UI',system-ui,sans-serif;margin:24px;color:#222;background:#fafafa}h1{font-size:20px}"
    " .sub{color:#777;font-size:12px;margin-bottom:14px}table{border-collapse:collapse;width:100%;background:#fff;"
    "font-size:13px}th,td{border:1px solid #ddd;padding:6px 10px;text-align:left;vertical-align:top}th{background:"
    "#f0f0f0;font-weight:600} td.n{text-align:right;white-space:nowrap}tr:nth-child(even) td{background:#f7f9fc}";

// The ten cells must stay in the order of the header list in speedtest_history_html, since nothing
// else ties a value to its heading.
std::string html_row(const speedtest::SpeedtestReport& run) {
  std::string mc = "—";
  if (run.multiconnect) {
    const std::string labels = joined_labels(run, " + ", true);
    // A multiconnect run without links or labels still has to differ from a single-path one, so it
    // shows a bare "MC" instead of the dash.
    mc = labels.empty() ? "MC" : "MC: " + labels;
  }
  const auto ip = address_text(run.my_ip);
  std::string links;
  for (std::size_t i = 0; i < run.links.size(); ++i) {
    if (i > 0) links += "<br>";
    const auto& l = run.links[i];
    // The label is escaped here, piece by piece, because the finished string also holds real <br>
    // tags and goes into the row as it is.
    links += fmt::format("{} ↓{:.1f} ↑{:.1f}", html_escape(l.label), mbps(l.down_bps), mbps(l.up_bps));
  }
  if (links.empty()) links = "—";
  return fmt::format(
      "<tr><td>{}</td><td>{}</td><td>{}</td><td class=\"n\">{} s</td><td>{}</td><td>{}</td><td class=\"n\">{}</td>"
      "<td class=\"n\">{:.1f}</td><td class=\"n\">{:.1f}</td><td>{}</td></tr>\n",
      format_local_time(run.when_ms, "%Y-%m-%d %H:%M:%S"), html_escape(run.server_name), transport_label(run), run.secs,
      mc, ip ? html_escape(*ip) : "—", run.ping_ms ? fmt::format("{:.0f}", *run.ping_ms) : "", mbps(run.down_bps),
      mbps(run.up_bps), links);
}

// Twelve fields in the order of the head line in speedtest_history_csv. The server name, the
// joined labels and the per-link text are quoted; the others are numbers, fixed words, a formatted
// time or a reprinted address and go in bare.
std::string csv_line(const speedtest::SpeedtestReport& run) {
  std::string per_link;
  for (std::size_t i = 0; i < run.links.size(); ++i) {
    if (i > 0) per_link += " | ";
    const auto& l = run.links[i];
    per_link += fmt::format("{} down {:.2f} up {:.2f}", l.label, mbps(l.down_bps), mbps(l.up_bps));
  }
  return fmt::format("{},{},{},{},{},{},{},{},{},{:.2f},{:.2f},{}\n",
                     format_local_time(run.when_ms, "%Y-%m-%d %H:%M:%S"), csv_text_field(run.server_name),
                     transport_name(run), run.streams, run.secs, run.multiconnect ? "true" : "false",
                     csv_text_field(joined_labels(run, "+", false)), address_text(run.my_ip).value_or(""),
                     run.ping_ms ? fmt::format("{:.1f}", *run.ping_ms) : "", mbps(run.down_bps), mbps(run.up_bps),
                     csv_text_field(per_link));
}

}  // namespace

std::string format_local_time(std::uint64_t when_ms, const char* format) {
  const auto secs = static_cast<std::time_t>(when_ms / 1000);
  std::tm tm{};
  // localtime_r fails when the year does not fit its field. strftime returns 0 when the result
  // exceeds the buffer, so an overlong format also ends as an empty string.
  if (::localtime_r(&secs, &tm) == nullptr) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string transport_label(const speedtest::SpeedtestReport& run) {
  if (run.multiconnect) {
    const std::size_t links = std::max<std::size_t>(run.links.size(), 1);
    // Whole division drops a remainder: 8 streams on 3 links read "3×2", and 1 stream on 2 links
    // is raised from 0 to "2×1".
    const std::size_t per = std::max<std::size_t>(run.streams / links, 1);
    return fmt::format("{} · {}×{}", transport_name(run), links, per);
  }
  return fmt::format("{} ×{}", transport_name(run), run.streams);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string csv_text_field(std::string_view text) {
  std::string out = "\"";
  // Only the first character decides about the apostrophe: =1+1 becomes "'=1+1", while 1+1 is just
  // quoted. Empty text gives a pair of quotes.
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string speedtest_history_html(const std::vector<speedtest::SpeedtestReport>& runs, const HistoryHtmlTexts& t,
                                   std::uint64_t export_ms) {
  const std::string title = html_escape(t.title);
  std::string out = "<!doctype html><html><head><meta charset=\"utf-8\"><title>nilvo — " + title + "</title><style>" +
                    kStyle + "</style></head><body><h1>⚡ nilvo — " + title + "</h1><div class=\"sub\">" +
                    format_local_time(export_ms, "%Y-%m-%d %H:%M:%S") + "</div><table><tr>";
  // The unit is appended after the translated text is escaped. A new column needs a heading here
  // and a cell in html_row at the same position.
  for (const std::string& h : {html_escape(t.when), html_escape(t.server), html_escape(t.transport),
                               html_escape(t.seconds), std::string("Multiconnect"), std::string("IP"),
                               html_escape(t.rtt), html_escape(t.download) + " (Mbps)",
                               html_escape(t.upload) + " (Mbps)", html_escape(t.links)}) {
    out += "<th>" + h + "</th>";
  }
  out += "</tr>\n";
  for (const auto& run : runs) out += html_row(run);
  out += "</table></body></html>";
  return out;
}

std::string speedtest_history_csv(const std::vector<speedtest::SpeedtestReport>& runs) {
  std::string out =
      "date_time,server,transport,streams,seconds,multiconnect,links,my_ip,ping_ms,download_mbps,upload_mbps,"
      "per_link_mbps\n";
  for (const auto& run : runs) out += csv_line(run);
  return out;
}

std::expected<void, std::string> write_history_export(const std::filesystem::path& file, std::string_view text) {
  auto written = core::write_file_atomic(file, text, core::AtomicWriteOptions{.mode = 0644});
  if (!written) return std::unexpected(written.error().code.message());
  return {};
}

}  // namespace nilvo::gui::views
