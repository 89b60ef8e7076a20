// The speed-test page's views: their model functions by tables of cases, and the page in the
// headless context (the run started from its button against a local server that refuses, the
// history card's clicks, the hardware card's rows, the peer dialog's button).
#include "gui/views/speedtest/bench_task.hpp"
#include "gui/views/speedtest/bench_view.hpp"
#include "gui/app/speed_gauge.hpp"
#include "gui/views/speedtest/history_view.hpp"
#include "gui/views/speedtest/page.hpp"
#include "gui/views/speedtest/peer_dialog.hpp"
#include "gui/views/speedtest/run_task.hpp"
#include "gui/views/speedtest/run_view.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <thread>

namespace nilvo::gui::views {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessApp;

// Unix milliseconds of a local time (the views render in the local time zone).
std::uint64_t local_ms(int year, int month, int day, int hour, int minute) {
  // std::tm counts years from 1900 and months from 0. With tm_isdst at -1, mktime works out
  // daylight saving itself, so the expected local texts hold in whichever zone the test runs.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return static_cast<std::uint64_t>(std::mktime(&t)) * 1000;
}

// A report with the fields the views read; the upload is half the download, so a NaN download
// gives a NaN upload too.
speedtest::SpeedtestReport run(bool https, std::size_t streams, double down, std::optional<double> ping = {},
                               std::uint64_t when = 0) {
  speedtest::SpeedtestReport r;
  r.server_name = "hub";
  r.https = https;
  r.streams = streams;
  r.secs = 10;
  r.down_bps = down;
  r.up_bps = down / 2;
  r.ping_ms = ping;
  r.when_ms = when;
  return r;
}

// --- run task ---------------------------------------------------------------------------------

TEST(SpeedtestRunTask, OptionsFromThePageState) {
  SpeedtestPageState page;
  // The defaults of a new page state: the built-in server, eight streams and ten seconds.
  EXPECT_EQ(page.server, speedtest::kServiceSpeedtestServer);
  EXPECT_EQ(page.streams, 8u);
  EXPECT_EQ(page.secs, 10u);
  // The no-break space needs the Unicode trim; one that knows only ASCII blanks would leave it in
  // front of the address.
  page.server = " \u00a0https://st.example \t";
  // An interface name and an address with a trailing blank do not read as addresses, so only the
  // two middle entries become bind addresses, and only with multiconnect.
  page.st_ifaces = {"eth0", "10.0.0.5", "fe80::1", "10.0.0.6 "};
  struct Case {
    bool multiconnect;
    std::vector<std::string> binds;
  } cases[] = {{false, {}}, {true, {"10.0.0.5", "fe80::1"}}};
  for (const auto& c : cases) {
    page.multiconnect = c.multiconnect;
    const auto o = speedtest_config(page);
    EXPECT_EQ(o.server, "https://st.example");
    std::vector<std::string> got;
    for (const auto& a : o.interfaces) got.push_back(a.to_string());
    EXPECT_EQ(got, c.binds) << c.multiconnect;
  }
  // Multiconnect is still on from the last case.
  page.st_ifaces.clear();
  EXPECT_TRUE(speedtest_config(page).interfaces.empty()) << "no choice: no bind addresses";
}

// Start from the page against a local port that refuses: the stage moves to connecting at once,
// a second Start is refused, the failure lands with its text and nothing in the history. (A stop
// during a run ending it idle is the shared task's, tested in speedtest/.)
TEST(SpeedtestRunTask, StartFailAndStopThroughTheJob) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  auto rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2});
  app.services.runtime = rt;
  auto& page = app.speedtest_page;
  page.server = "http://127.0.0.1:1";
  // A picked row, set so that the start can be seen to clear it.
  page.selected_run = 3;
  ASSERT_TRUE(start_speedtest(app));
  EXPECT_FALSE(page.selected_run.has_value());
  EXPECT_FALSE(start_speedtest(app)) << "one run at a time";
  // Waits for the task to end, so the snapshot below holds the final stage and error.
  rt->block_on(app.speedtest_task->join());
  const auto failed = page.job->control.snapshot();
  EXPECT_EQ(failed.stage, 6);
  EXPECT_FALSE(failed.error.empty());
  EXPECT_TRUE(page.job->history.empty());

  stop_speedtest(app);
  EXPECT_TRUE(page.job->control.cancel->load()) << "Stop raises the flag the run reads (the run lowers it at its start)";
  // Gives up the app's share of the runtime; rt was declared after h and is destroyed before it.
  app.services.runtime.reset();
}

// --- gauge ------------------------------------------------------------------------------------

TEST(SpeedGauge, ScaleDialAndTicks) {
  // The scale moves up once the value passes 98% of it: 980 still fits 1000, 980.5 needs 10000.
  // The largest scale stays for values above it.
  const std::pair<double, float> scales[] = {{0, 1000},       {980, 1000},     {980.5, 10000},
                                             {9800, 10000},   {9801, 100000},  {98000, 100000},
                                             {98001, 1e6},    {5e6, 1e6}};
  for (const auto& [v, want] : scales) EXPECT_EQ(gauge_full_scale(v), want) << v;
  // One million bytes per second is 8 in unit 0 (megabits) and 1 in unit 1 (megabytes).
  EXPECT_DOUBLE_EQ(gauge_display_value(1e6, 0), 8);
  EXPECT_DOUBLE_EQ(gauge_display_value(1e6, 1), 1);
  // The arc is logarithmic, ln(1 + value) / ln(1 + scale), so 8 on a scale of 1000 already stands
  // at about a third.
  EXPECT_NEAR(gauge_position(8, 1000), std::log(9.0) / std::log(1001.0), 1e-6);  // ≈ 0.318
  EXPECT_EQ(gauge_position(0, 1000), 0);
  // Zero, negative values and NaN rest at the start of the arc.
  EXPECT_EQ(gauge_position(-5, 1000), 0);
  EXPECT_EQ(gauge_position(std::nan(""), 1000), 0);
  EXPECT_EQ(gauge_position(2e6, 1e6), 1) << "above the scale: the end of the arc";
  EXPECT_NEAR(gauge_position(1000, 1000), 1, 1e-6);
  using L = std::array<std::string, 9>;
  // Nine ticks for each of the four scales. The first is 0 and the last is the full scale, which
  // reads "1000k" on the largest.
  const std::pair<float, L> ticks[] = {
      {1000, L{"0", "1", "5", "10", "50", "100", "250", "500", "1k"}},
      {10000, L{"0", "10", "50", "100", "500", "1k", "2.5k", "5k", "10k"}},
      {100000, L{"0", "100", "500", "1k", "5k", "10k", "25k", "50k", "100k"}},
      {1e6, L{"0", "1k", "5k", "10k", "50k", "100k", "250k", "500k", "1000k"}},
  };
  for (const auto& [scale, want] : ticks) EXPECT_EQ(gauge_tick_labels(scale), want) << scale;
}

// --- run view ---------------------------------------------------------------------------------

TEST(SpeedtestRunView, InterfaceChoiceFromAllShownChecked) {
  // The addresses on show, in the order an uncheck from the empty list must keep.
  const std::vector<std::string> kept{"10.0.0.5", "10.0.1.5", "192.168.1.9"};
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string address;
    bool checked;
    std::vector<std::string> after;
  } cases[] = {
      {"unchecking one of all leaves the others", {}, "10.0.1.5", false, {"10.0.0.5", "192.168.1.9"}},
      {"unchecking removes every copy", {"10.0.0.5", "10.0.1.5", "10.0.0.5"}, "10.0.0.5", false, {"10.0.1.5"}},
      {"checking appends", {"10.0.1.5"}, "10.0.0.5", true, {"10.0.1.5", "10.0.0.5"}},
  };
  for (const auto& c : cases) {
    // Works on a copy, because set_st_iface changes its list in place.
    auto list = c.before;
    set_st_iface(list, kept, c.address, c.checked);
    EXPECT_EQ(list, c.after) << c.name;
  }
  // The empty list counts as all checked; one that names only another address does not.
  EXPECT_TRUE(st_iface_checked({}, "10.0.0.5"));
  EXPECT_FALSE(st_iface_checked({"10.0.1.5"}, "10.0.0.5"));
}

TEST(SpeedtestRunView, ServerSummaryAndDetails) {
  SpeedtestPageState page;
  // A new page state shows the built-in label and hides the address field.
  EXPECT_EQ(server_preview(page.server), builtin_speedtest_servers()[0].label);
  EXPECT_FALSE(server_field_shown(page));
  // The custom entry alone opens the field, even while the address is still the built-in one.
  page.custom_server = true;
  EXPECT_TRUE(server_field_shown(page));
  page.custom_server = false;
  page.server = "https://other.example";
  EXPECT_EQ(server_preview(page.server), "https://other.example");
  EXPECT_TRUE(server_field_shown(page));

  // The detail lines are translated, so the language is fixed before they are compared.
  set_ui_language("en");
  const std::uint64_t when = local_ms(2026, 12, 5, 14, 3);
  struct Case {
    bool multiconnect;
    std::size_t links, streams;
    std::string mode;
  } cases[] = {{false, 0, 8, "QUIC ×8"}, {true, 1, 8, "QUIC · 1×8"}, {true, 2, 8, "QUIC · 2×4"},
               {true, 3, 8, "QUIC · 3×2"}, {true, 0, 8, "QUIC · 1×8"}, {true, 3, 2, "QUIC · 3×1"}};
  for (const auto& c : cases) {
    auto r = run(false, c.streams, 1e8, 12.34, when);
    r.multiconnect = c.multiconnect;
    for (std::size_t i = 0; i < c.links; ++i) r.links.push_back({"eth" + std::to_string(i), 1e6, 2e6});
    EXPECT_EQ(summary_line(r), "hub · " + c.mode + " · 10 s · 05.12 14:03") << c.mode;
  }
  auto r = run(true, 8, 1e8, 12.34, when);
  r.my_ip = "203.0.113.7";
  EXPECT_EQ(summary_line(r), "hub · HTTPS ×8 · 10 s · 05.12 14:03 · IP 203.0.113.7");
  // Unit 0 shows megabits, so the link's 1.25e6 bytes per second read as 10 Mbps.
  speed_units_cell().store(0);
  r.links = {{"eth0", 1.25e6, 2.5e6}};
  // The server's location is not set, so its name stands on the right of the arrow.
  r.my_geo = "Berlin, DE";
  EXPECT_EQ(detail_lines(r), (std::vector<std::string>{"Ping (RTT) 12.3 ms", "Berlin, DE → hub", "eth0   ↓ 10 Mbps   ↑ 20 Mbps"}));
  // With only the server's location left, the ping line goes and a dash stands for the own side.
  r.my_geo.reset();
  r.ping_ms.reset();
  r.server_geo = "Frankfurt";
  r.links.clear();
  EXPECT_EQ(detail_lines(r), (std::vector<std::string>{"— → Frankfurt"}));
  // The three widths cover the lower bound, the free range and the upper bound.
  EXPECT_EQ(result_gauge_size(200), 100);
  EXPECT_EQ(result_gauge_size(300), 126);
  EXPECT_EQ(result_gauge_size(800), 150);
  EXPECT_EQ(u64_slider_value(7.9), 7u);
  EXPECT_EQ(u64_slider_value(-3), 0u);
  EXPECT_EQ(stage_label_key(3), std::string("speedtest.downloading"));
  // Stage 5 is not a running stage, so it has no label.
  EXPECT_EQ(stage_label_key(5), std::string());
}

// --- history ----------------------------------------------------------------------------------

TEST(SpeedtestHistoryView, FilterTransportAndOrder) {
  // The dates do not follow the list order, so a sort by date can be told from rows left as they
  // are. Runs 1 and 3 have the same download, run 1 has no ping and run 2 no download rate.
  const std::vector<speedtest::SpeedtestReport> history{
      run(false, 8, 900, 12.0, local_ms(2026, 12, 5, 10, 0)),  // 0
      run(true, 8, 400, std::nullopt, local_ms(2026, 12, 6, 10, 0)),  // 1
      run(false, 4, std::nan(""), 30.0, local_ms(2026, 11, 5, 10, 0)),  // 2
      run(true, 8, 400, 5.0, local_ms(2026, 12, 7, 10, 0)),  // 3
  };
  SpeedtestPageState page;
  struct Case {
    const char* name;
    std::string filter;
    // Transport 0 keeps all runs, 1 the QUIC ones and 2 the HTTPS ones. The columns used are 0 for
    // the date, 1 for the transport label, 2 for the download and 4 for the ping.
    std::uint8_t transport, column;
    bool desc;
    // Expected indexes into the history, not positions in the table. Equal values keep their
    // history order even when sorted downwards, so 1 stays before 3 although run 3 has the later
    // date.
    std::vector<std::size_t> rows;
  } cases[] = {
      {"newest date first", "", 0, 0, true, {3, 1, 0, 2}},
      {"blanks filter nothing", "   ", 0, 0, false, {2, 0, 1, 3}},
      {"quic matches the QUIC runs", " QUIC ", 0, 0, true, {0, 2}},
      {"a day as 05.12", "05.12", 0, 0, true, {0}},
      {"the server name is not searched", "hub", 0, 0, true, {}},
      {"HTTPS only", "", 2, 0, true, {3, 1}},
      {"equal downloads keep newest-first order", "", 2, 2, true, {1, 3}},
      {"ping ascending: none last", "", 0, 4, false, {3, 0, 2, 1}},
      {"ping descending: none first", "", 0, 4, true, {1, 2, 0, 3}},
      {"download with NaN as equal", "", 1, 2, true, {0, 2}},
      {"transport label, byte by byte", "", 0, 1, false, {1, 3, 2, 0}},
  };
  for (const auto& c : cases) {
    // Each case sets all four fields, so nothing carries over from the one before.
    page.history_filter = c.filter;
    page.history_transport = c.transport;
    page.history_sort_column = c.column;
    page.history_sort_desc = c.desc;
    EXPECT_EQ(history_rows(history, page), c.rows) << c.name;
  }

  page.history_transport = 2;
  history_transport_clicked(page, 2);
  EXPECT_EQ(page.history_transport, 0) << "a click on the one that is on turns it off";
  // From off, a click turns HTTPS on; the next click on the other one switches straight to QUIC
  // without passing through off.
  history_transport_clicked(page, 2);
  history_transport_clicked(page, 1);
  EXPECT_EQ(page.history_transport, 1);
  page.history_sort_column = 0;
  page.history_sort_desc = true;
  history_header_clicked(page, 2);
  EXPECT_EQ(page.history_sort_column, 2);
  EXPECT_TRUE(page.history_sort_desc) << "a new column starts from the largest";
  // A second click on the same column only turns the direction round.
  history_header_clicked(page, 2);
  EXPECT_FALSE(page.history_sort_desc);

  auto mc = run(false, 8, 1);
  mc.multiconnect = true;
  // A multiconnect run without recorded links gets no suffix.
  EXPECT_EQ(history_link_suffix(mc), "");
  mc.links = {{"eth0", 0, 0}, {"wlan0", 0, 0}};
  EXPECT_EQ(history_link_suffix(mc), " (eth0+wlan0)");
  // The search text is in lower case, the address included, so the filter finds it however it is
  // typed.
  mc.my_ip = "2001:DB8::1";
  EXPECT_NE(history_search_text(mc).find("quic · 2×4 eth0+wlan0 2001:db8::1"), std::string::npos);

  page.selected_run.reset();
  // Without a picked row, the first one is highlighted as long as a run is shown.
  EXPECT_TRUE(history_row_selected(page, 0, true));
  EXPECT_FALSE(history_row_selected(page, 0, false)) << "no highlight while no run is shown";
  page.selected_run = 2;
  // A picked row is highlighted whatever the last argument says, and the first row then loses its
  // highlight.
  EXPECT_TRUE(history_row_selected(page, 2, false));
  EXPECT_FALSE(history_row_selected(page, 0, true));
}

// The export's outcome as the toast shows it: written, cancelled (nothing, no toast), a folder
// that cannot be written (the system's text, no "History exported").
TEST(SpeedtestHistoryExport, OutcomesReachTheToast) {
  set_ui_language("en");
  HeadlessApp h;
  GuiApp& app = *h.app;
  auto rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2});
  app.services.runtime = rt;
  testkit::ScratchDir dir{"gui-export"};
  // A shell script stands in for the file picker; the loop rewrites it for each case.
  const auto picker = dir.path() / "pick.sh";
  // Down 12'500'000 and up half of that, in bytes per second, which the CSV at the end shows as
  // 100.00 and 50.00.
  const std::vector<speedtest::SpeedtestReport> history{run(false, 8, 12'500'000, std::nullopt, 1)};
  struct Case {
    const char* name;
    std::string prints;  // the path the picker prints ("" cancels)
    ExportKind kind;
    // The expected toast; "error" is only a marker here, as the real text comes from the system.
    std::optional<std::string> toast;
  } cases[] = {
      {"CSV written", (dir.path() / "runs.csv").string(), ExportKind::Csv, "History exported"},
      {"cancelled", "", ExportKind::Html, std::nullopt},
      {"a folder that is not there", (dir.path() / "missing" / "runs.html").string(), ExportKind::Html, "error"},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the script is complete and no
    // longer open for writing when it is run. Without an echo line it prints nothing, which counts
    // as cancelling.
    std::ofstream(picker) << "#!/bin/sh\n" << (c.prints.empty() ? "" : "echo '" + c.prints + "'\n");
    std::filesystem::permissions(picker, std::filesystem::perms::owner_all);
    ::setenv("NILVO_PICKER_CMD", picker.c_str(), 1);
    // Clears the toast of the previous case, which would otherwise pass for this one's.
    app.flash_message.reset();
    export_speedtest_history(app, c.kind, history);
    ASSERT_TRUE(app.speedtest_page.export_job);
    // Waits for the job to end, so its outcome is ready to be taken.
    rt->block_on(app.speedtest_page.export_job->join());
    // Takes the outcome by hand, as no frame is drawn here; on the page this happens before the
    // run view's draw.
    take_export_news(app, h.clock.now());
    ::unsetenv("NILVO_PICKER_CMD");
    if (!c.toast) {
      EXPECT_FALSE(app.flash_message.has_value()) << c.name;
    } else if (*c.toast == "error") {
      ASSERT_TRUE(app.flash_message.has_value()) << c.name;
      // The system's wording can differ, so it only has to be there and not be the success text.
      EXPECT_NE(app.flash_message->first, "History exported") << c.name;
      EXPECT_FALSE(app.flash_message->first.empty()) << c.name;
    } else {
      ASSERT_TRUE(app.flash_message.has_value()) << c.name;
      EXPECT_EQ(app.flash_message->first, *c.toast) << c.name;
    }
  }
  std::ifstream in(dir.path() / "runs.csv");
  const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The run has no links, no address and no ping, hence the empty quotes and the run of commas
  // before the rates.
  EXPECT_NE(csv.find(",false,\"\",,,100.00,50.00,\"\"\n"), std::string::npos) << csv;
  app.services.runtime.reset();
}

// --- hardware test ----------------------------------------------------------------------------

settings::BenchReport bench() {
  settings::BenchReport r;
  r.when_ms = 5;
  r.mib = 1024;
  // Filled in member order. The third and fourth values are the write rate at the start and at the
  // end of the run; their fall from 4e8 to 2.5e8 is the 38% the page test looks for.
  r.disk = {2e9, 3e9, 4e8, 2.5e8, 1e8, 1500, 5e7, 700};
  r.hash_bps = 4e9;
  r.crypto_bps = 1.5e9;
  r.crypto_chacha_bps = 1.2e9;
  return r;
}

TEST(HardwareCard, RowsOrdersCeilingsAndDroop) {
  set_ui_language("en");
  // Unit 0 shows megabits and gigabits, which the expected values are written in.
  speed_units_cell().store(0);
  const auto rows = bench_rows(bench(), 0);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].name, "Disk (sequential) · write");
  // 1e8 bytes per second is 800 Mbps.
  EXPECT_EQ(rows[2].value, "800 Mbps (1500 IOPS)");
  // The least of 3e9, 4e9 and 1.5e9 bytes per second is 1.5e9, which is 12 Gbps.
  EXPECT_EQ(rows[6].value, "≈ 12.00 Gbps") << "send: the least of read, hashing and AES";
  EXPECT_DOUBLE_EQ(rows[7].rate, 1.5e9);
  EXPECT_TRUE(rows[6].ceiling && rows[7].ceiling && !rows[5].ceiling);
  // The bars are scaled to the highest rate among the rows, here the hashing at 4e9.
  EXPECT_DOUBLE_EQ(bench_bar_scale(rows), 4e9);
  std::vector<std::string> names;
  // Order 2 sorts by name, so the two ceilings no longer stand together at the end.
  for (const auto& r : bench_rows(bench(), 2)) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"BLAKE3", "Disk (random 64K) · read", "Disk (random 64K) · write",
                                             "Disk (sequential) · read", "Disk (sequential) · write",
                                             "Receive ceiling", "Send ceiling", "Wire crypto (AEAD)"}));
  // Order 1 puts the fastest row first.
  EXPECT_EQ(bench_rows(bench(), 1).front().name, "BLAKE3");
  EXPECT_EQ(bench_rows(bench(), 7).front().name, rows.front().name) << "another value keeps the default order";
  // All rates below 1: the scale stops at 1 instead of following them down.
  auto slow = bench();
  slow.disk = {0.5, 0.5, 0, 0, 0.1, 0, 0.1, 0};
  slow.hash_bps = slow.crypto_bps = 0.2;
  EXPECT_EQ(bench_bar_scale(bench_rows(slow, 0)), 1);

  struct Case {
    double head, tail;
    // A drop is reported from 400 to 250, which is 37.5% and rounds to 38. A drop of a quarter, a
    // rise or a start rate of zero reports nothing.
    std::optional<long> pct;
  } droops[] = {{0, 100, std::nullopt}, {400e6, 250e6, 38}, {400e6, 300e6, std::nullopt}, {300e6, 400e6, std::nullopt}};
  for (const auto& c : droops) {
    settings::DiskBench d;
    d.write_head_bps = c.head;
    d.write_tail_bps = c.tail;
    EXPECT_EQ(bench_droop_percent(d), c.pct) << c.head << " " << c.tail;
  }
  EXPECT_EQ(dimmed(toolkit::Rgba{0, 95, 184, 255}), (toolkit::Rgba{0, 43, 83, 115}));
  EXPECT_EQ(dimmed(toolkit::Rgba{100, 1, 3, 0}), (toolkit::Rgba{45, 0, 1, 0})) << "the whole part, not the nearest";
  EXPECT_EQ(bench_stage_name(speedtest::BenchStep::HashStart), std::string("hash"));
  EXPECT_EQ(bench_stage_name(speedtest::BenchStep::ChachaStart), nullptr) << "the stage stays crypto";
  SettingsMirror s;
  // Without a receive folder there is still a directory to test in; a set folder takes its place.
  EXPECT_FALSE(bench_dir(s).empty());
  s.out_dir = "/data/in";
  EXPECT_EQ(bench_dir(s), "/data/in");
}

// The run from the card: its stage cell, and the stop the exit raises: the disk stage ends with
// "cancelled" in the outcome slot, the scratch file is gone and the shown result stays.
TEST(HardwareTask, StartAndStopLeaveNoScratchFile) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  auto rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2});
  app.services.runtime = rt;
  testkit::ScratchDir dir{"gui-bench"};
  app.settings.out_dir = dir.path().string();
  ::setenv("NILVO_GUI_TEST_BENCH_MIB", "64", 1);
  // An earlier result and an earlier error are put in place: the start must clear the error and
  // keep the result.
  app.speedtest_page.bench_report = nlohmann::json(settings::bench_report_json(bench()));
  app.speedtest_page.bench_error = "old";
  start_benchmark(app);
  EXPECT_TRUE(benchmark_running(app));
  EXPECT_FALSE(app.speedtest_page.bench_error.has_value());
  EXPECT_EQ(app.speedtest_page.bench_stage->copy(), "disk");
  app.speedtest_page.bench_stop->store(true);
  // Waits for the task to end, so the outcome slot and the folder are in their final state.
  rt->block_on(app.bench_task_handle->join());
  ::unsetenv("NILVO_GUI_TEST_BENCH_MIB");
  const auto news = app.speedtest_page.bench_outcome->copy();
  ASSERT_TRUE(news.error.has_value());
  EXPECT_EQ(*news.error, "cancelled");
  EXPECT_FALSE(news.result.has_value());
  // The benchmark worked in this folder, so an empty one shows that its file was removed.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The outcome stays in its slot until a frame moves it into the page state, so the error can be
  // checked only after this.
  h.frame();  // the hand-off: the error shows, the old result stays
  EXPECT_EQ(app.speedtest_page.bench_error, "cancelled");
  EXPECT_TRUE(shown_bench(app.speedtest_page).has_value());
  app.services.runtime.reset();
}

// --- peer dialog ------------------------------------------------------------------------------

TEST(PeerSpeedtestDialog, StatusAndEndpoints) {
  struct Case {
    bool finished, running, overdue;
    // Finished wins even when overdue, and a running test is not called too old. Only the last
    // case, neither started nor finished but overdue, is.
    PeerStatus status;
  } cases[] = {{true, false, true, PeerStatus::Average},   {false, true, true, PeerStatus::Measuring},
               {false, false, false, PeerStatus::Measuring}, {false, false, true, PeerStatus::TooOld}};
  for (const auto& c : cases) {
    PeerSpeedtestDialog in;
    in.finished = c.finished;
    in.started = c.running;
    in.overdue = c.overdue;
    EXPECT_EQ(peer_status(in), c.status);
  }
  PeerSpeedtestDialog in;
  in.first_name = "198.51.100.4";
  in.first_detail = "Berlin";
  // An endpoint without name and location gives the dash and the two spaces that follow it.
  in.second_name = std::nullopt;
  in.second_detail = std::nullopt;
  // The ping has no decimals, so 23.6 becomes 24.
  in.ping_ms = 23.6f;
  in.first_is_host = true;
  auto rows = peer_rows(in);
  EXPECT_EQ(rows.host, "198.51.100.4  · Berlin");
  EXPECT_EQ(rows.client, "—  ");
  EXPECT_EQ(rows.ping, "24 ms");
  // The endpoints stay as they are; only the rows they land in change places.
  in.first_is_host = false;
  rows = peer_rows(in);
  EXPECT_EQ(rows.client, "198.51.100.4  · Berlin");
  EXPECT_EQ(rows.host, "—  ");
  in.ping_ms.reset();
  EXPECT_EQ(peer_rows(in).ping, "—");
}

// --- the page in the headless context ---------------------------------------------------------

class SpeedtestPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Language and units are shared by the whole process, so they are set for each test and not
    // taken from the one before.
    set_ui_language("en");
    speed_units_cell().store(0);
    // The page's views reach the frame through these hooks, so they are registered before a frame
    // is drawn.
    register_speedtest_page(app);
    app.overlay_start = false;
    app.overlay_speedtest = true;
  }
  // Null when no item of that kind and text was drawn, which the tests use to show that something
  // is absent.
  const toolkit::TraceItem* traced(std::string_view kind, std::string_view text) {
    return testing::traced(app, kind, text);
  }
  bool click(std::string_view kind, std::string_view text) { return testing::click_traced(h, kind, text); }
  HeadlessApp h;
  // Refers into h, so it has to be declared after it.
  GuiApp& app = *h.app;
};

TEST_F(SpeedtestPage, ControlsResultsHistoryAndHardwareCard) {
  h.frame();
  EXPECT_NE(traced("button", "Start test"), nullptr);
  EXPECT_EQ(traced("label", "Previous runs"), nullptr) << "no history: no card";
  EXPECT_NE(traced("label", "Hardware test"), nullptr);
  EXPECT_EQ(traced("slider", "st-streams"), nullptr) << "QUIC: no streams slider";
  // The click brings the page up to date itself: the streams slider is looked up right after it
  // without another frame.
  ASSERT_TRUE(click("choice", "HTTPS"));
  EXPECT_TRUE(app.speedtest_page.https);
  EXPECT_NE(traced("slider", "st-streams"), nullptr);

  // Two finished runs: the newest shows, a click on the older date shows that one.
  {
    auto older = run(false, 8, 1e8, 20.0, local_ms(2026, 12, 4, 9, 30));
    older.server_name = "older hub";
    auto newer = run(true, 8, 2e8, 10.0, local_ms(2026, 12, 5, 9, 30));
    newer.server_name = "newer hub";
    // The lock ends with the block, before the next frame draws.
    std::lock_guard lock(app.speedtest_page.job->history_mu);
    // Newest first, so index 0 is the run shown while no row is picked.
    app.speedtest_page.job->history = {newer, older};
  }
  {
    std::lock_guard lock(*app.speedtest_page.job->control.lock);
    // Neither running nor failed, so the results column falls through to the history.
    app.speedtest_page.job->control.live->stage = 5;
  }
  h.frame();
  EXPECT_NE(traced("label", "Previous runs"), nullptr);
  EXPECT_NE(traced("button", "Export CSV…"), nullptr);
  EXPECT_NE(traced("button", "Export HTML…"), nullptr);
  EXPECT_NE(traced("label", "newer hub · HTTPS ×8 · 10 s · 05.12 09:30"), nullptr);
  // The older run's date in the history table is the click target; its index becomes the picked
  // row.
  ASSERT_TRUE(click("choice", "04.12 09:30"));
  EXPECT_EQ(app.speedtest_page.selected_run, std::size_t{1});
  EXPECT_NE(traced("label", "older hub · QUIC ×8 · 10 s · 04.12 09:30"), nullptr);
  ASSERT_TRUE(click("choice", "↓ Download"));
  EXPECT_EQ(app.speedtest_page.history_sort_column, 2);

  // A failed run shows its text even with a row selected.
  {
    std::lock_guard lock(*app.speedtest_page.job->control.lock);
    // Stage 6 is the failed one. The older run is still picked, and the failure text must win over
    // its card.
    app.speedtest_page.job->control.live->stage = 6;
    app.speedtest_page.job->control.live->error = "connect: refused";
  }
  h.frame();
  EXPECT_NE(traced("label", "Speed test failed: connect: refused"), nullptr);

  // A stored hardware result: eight rows and the time; an error above it.
  app.speedtest_page.bench_report = nlohmann::json(settings::bench_report_json(bench()));
  app.speedtest_page.bench_error = "disk full";
  h.frame();
  EXPECT_NE(traced("bench-row", "BLAKE3"), nullptr);
  // The send ceiling from bench(), now read from the stored JSON, so the report has survived the
  // round trip.
  EXPECT_NE(traced("bench-value", "≈ 12.00 Gbps"), nullptr);
  EXPECT_NE(traced("label", "disk full"), nullptr);
  EXPECT_NE(traced("label", "Write rate sank 38% during the run — SLC cache exhaustion or thermal throttling"), nullptr);
}

TEST_F(SpeedtestPage, PeerDialogButtonClosesAndCancelsARunningTest) {
  app.speedtest_modal = 0;
  app.speedtest_opened_at = h.clock.now();
  // With the session active the dialog is measuring, so its button says Cancel and not OK.
  app.transfer_progress->speedtest_active = true;
  h.frame();
  EXPECT_NE(traced("label", "Measuring…"), nullptr);
  ASSERT_TRUE(click("button", "Cancel"));
  // The dialog itself only reports the click; the modal step turns it into the new modal state and
  // raises the cancel flag.
  EXPECT_EQ(app.speedtest_modal, 2);
  EXPECT_TRUE(app.peer_speedtest->cancel.load());
}

}  // namespace
}  // namespace nilvo::gui::views
