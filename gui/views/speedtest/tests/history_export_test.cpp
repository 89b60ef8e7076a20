// The history export's two files, byte by byte for a small fixture, and the CSV read back by
// Python's csv module: a server name with a comma and a quote stays one field, a formula-like
// text stays text, an address that is not one is dropped.
#include "gui/views/speedtest/history_export.hpp"

#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <time.h>

namespace nilvo::gui::views {
namespace {

// Pins the time zone for the expected dates and supplies two runs, one plain and one full of
// awkward text, which the CSV and HTML tests both render.
class HistoryExport : public ::testing::Test {
 protected:
  // The exports print local time, so the zone is fixed to UTC; tzset makes the C library read the
  // changed variable.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Removes the variable, so later tests in the same process see the system's zone.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  // Two runs about a second apart, on both sides of midnight UTC, so a wrong zone or rounding
  // would show in the date.
  static std::vector<speedtest::SpeedtestReport> runs() {
    speedtest::SpeedtestReport quic;  // newest first, as the history keeps them
    quic.server_name = "hub, \"east\" <1>";
    quic.streams = 8;
    quic.secs = 10;
    // Rates are bytes per second: 12'500'000 × 8 / 10^6 is the 100.00 Mbps expected below.
    quic.down_bps = 12'500'000;
    quic.up_bps = 1'250'000;
    quic.when_ms = 1736380800123;  // 2025-01-09 00:00:00 UTC
    quic.my_ip = "203.0.113.9";
    speedtest::SpeedtestReport mc;
    mc.server_name = "=HYPERLINK(\"x\")";
    mc.https = true;
    // Eight streams over the two links below make the label "2×4".
    mc.streams = 8;
    mc.secs = 5;
    mc.multiconnect = true;
    // Shows the rounding in both formats: 12.5 in the CSV and 12 in the HTML.
    mc.ping_ms = 12.46;
    // 0.008 Mbps: two decimals give 0.01, one decimal gives 0.0.
    mc.down_bps = 1000;
    // The ampersand in the second name has to be escaped in the HTML but stays as it is in the
    // CSV.
    mc.links = {{"eth0", 2'500'000, 125'000}, {"wl&n0", 0, 0}};
    mc.when_ms = 1736380799000;
    // Starts like an address but is not one as a whole, so both exports leave it out.
    mc.my_ip = "1.2.3.4,=cmd";
    return {quic, mc};
  }
};

TEST_F(HistoryExport, LabelsEscapesAndFields) {
  auto r = runs();
  EXPECT_EQ(transport_label(r[0]), "QUIC ×8");
  EXPECT_EQ(transport_label(r[1]), "HTTPS · 2×4");
  r[1].links.clear();
  // No links and no streams still read as one link with one stream.
  r[1].streams = 0;
  EXPECT_EQ(transport_label(r[1]), "HTTPS · 1×1");
  // Double quotes stay as they are, since the text goes between tags.
  EXPECT_EQ(html_escape("a&b<c>\"d\""), "a&amp;b&lt;c&gt;\"d\"");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", R"("")"},          {"plain", R"("plain")"}, {"a\"b", R"("a""b")"}, {"=1+1", R"("'=1+1")"},
               {"+x", R"("'+x")"},     {"-x", R"("'-x")"},     {"@x", R"("'@x")"},     {"a=b", R"("a=b")"}};
  // A text that starts with =, +, - or @ gets an apostrophe in front, so a spreadsheet does not
  // take it for a formula; "a=b" has the sign further in and stays unchanged.
  for (const auto& c : cases) EXPECT_EQ(csv_text_field(c.in), c.out) << c.in;
  // The 123 ms are dropped, not rounded.
  EXPECT_EQ(format_local_time(1736380800123, "%Y-%m-%d %H:%M:%S"), "2025-01-09 00:00:00");
}

TEST_F(HistoryExport, CsvByteForByteAndReadBack) {
  const std::string csv = speedtest_history_csv(runs());
  // Empty text fields keep their quotes, while an unknown ping or a dropped address leaves nothing
  // between the commas.
  EXPECT_EQ(csv,
            "date_time,server,transport,streams,seconds,multiconnect,links,my_ip,ping_ms,download_mbps,upload_mbps,"
            "per_link_mbps\n"
            "2025-01-09 00:00:00,\"hub, \"\"east\"\" <1>\",QUIC,8,10,false,\"\",203.0.113.9,,100.00,10.00,\"\"\n"
            "2025-01-08 23:59:59,\"'=HYPERLINK(\"\"x\"\")\",HTTPS,8,5,true,\"eth0+wl&n0\",,12.5,0.01,0.00,"
            "\"eth0 down 20.00 up 1.00 | wl&n0 down 0.00 up 0.00\"\n");

  // The bytes are compared before this, so a machine without Python skips only the reading back.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  testkit::ScratchDir dir("history-export");
  const auto file = dir.path() / "nilvo-speedtest.csv";
  ASSERT_TRUE(write_history_export(file, csv));
  const auto out = dir.path() / "fields.txt";
  // The \n is a real newline inside the shell's single quotes; Python needs it, because a for
  // statement cannot follow an import on the same line.
  const std::string cmd = "python3 -c 'import csv,sys\nfor row in csv.reader(open(sys.argv[1], newline=\"\")): "
                          "print(len(row), row[1], row[7], sep=\"|\")' '" +
                          file.string() + "' > '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Twelve fields in each row show that the comma and the quotes in the server name did not split
  // it. The formula text comes back with its apostrophe, and the dropped address as an empty
  // field.
  EXPECT_EQ(said, "12|server|my_ip\n12|hub, \"east\" <1>|203.0.113.9\n12|'=HYPERLINK(\"x\")|\n");
}

TEST_F(HistoryExport, HtmlByteForByte) {
  // The column titles come in as arguments, so the expected page does not depend on the interface
  // language.
  HistoryHtmlTexts t{"Previous runs", "Speed test", "Server", "Transport", "Seconds per direction",
                     "Ping (RTT)", "Download", "Upload", "Per-link breakdown"};
  const std::string html = speedtest_history_html(runs(), t, 1736380800123);
  const std::string head =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>nilvo — Previous runs</title><style>"
      "body{font-family:'Segoe UI',system-ui,sans-serif;margin:24px;color:#222;background:#fafafa}h1{font-size:20px}"
      " .sub{color:#777;font-size:12px;margin-bottom:14px}table{border-collapse:collapse;width:100%;background:#fff;"
      "font-size:13px}th,td{border:1px solid #ddd;padding:6px 10px;text-align:left;vertical-align:top}th{background:"
      "#f0f0f0;font-weight:600} td.n{text-align:right;white-space:nowrap}tr:nth-child(even) td{background:#f7f9fc}"
      "</style></head><body><h1>⚡ nilvo — Previous runs</h1><div class=\"sub\">2025-01-09 00:00:00</div><table>"
      "<tr><th>Speed test</th><th>Server</th><th>Transport</th><th>Seconds per direction</th><th>Multiconnect</th>"
      "<th>IP</th><th>Ping (RTT)</th><th>Download (Mbps)</th><th>Upload (Mbps)</th><th>Per-link breakdown</th></tr>\n";
  // No apostrophe goes before the formula text here; that belongs to the CSV. A missing address,
  // link list or multiconnect mode shows as a dash, a missing ping as an empty cell.
  const std::string rows =
      "<tr><td>2025-01-09 00:00:00</td><td>hub, \"east\" &lt;1&gt;</td><td>QUIC ×8</td><td class=\"n\">10 s</td>"
      "<td>—</td><td>203.0.113.9</td><td class=\"n\"></td><td class=\"n\">100.0</td><td class=\"n\">10.0</td>"
      "<td>—</td></tr>\n"
      "<tr><td>2025-01-08 23:59:59</td><td>=HYPERLINK(\"x\")</td><td>HTTPS · 2×4</td><td class=\"n\">5 s</td>"
      "<td>MC: eth0 + wl&amp;n0</td><td>—</td><td class=\"n\">12</td><td class=\"n\">0.0</td><td class=\"n\">0.0</td>"
      "<td>eth0 ↓20.0 ↑1.0<br>wl&amp;n0 ↓0.0 ↑0.0</td></tr>\n";
  EXPECT_EQ(html, head + rows + "</table></body></html>");
}

}  // namespace
}  // namespace nilvo::gui::views
