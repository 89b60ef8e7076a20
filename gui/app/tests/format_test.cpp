/*
 * Pins the exact text that the size, rate and progress formatters return, and which transfer
 * phases count as busy. The table tests pass the mode explicitly, while one test goes through the
 * shared unit cell that the one-argument size call reads. The transfer tests work on a local
 * record, so they leave no state behind.
 */
#include "gui/app/format.hpp"

#include "gui/app/i18n.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nilvo::gui {
namespace {

// The unit is picked before rounding: 999'999 stays in KB, and 999.999 prints as "1000.0 KB".
// Negative sizes stay in plain bytes, and mode 7 reads like mode 0.
TEST(FormatSize, ByMode) {
  struct Case {
    std::uint8_t mode;
    std::int64_t n;
    const char* text;
  } cases[] = {
      {0, 999, "999 B"},       {0, 1000, "1.0 KB"},        {0, 1'500'000, "1.5 MB"},   {0, 999'999, "1000.0 KB"},
      {1, 9'999'999, "10.0 MB"}, {1, 10'000'000, "0.01 GB"}, {2, 1023, "1023 B"},      {2, 1024, "1.0 KiB"},
      {2, 1'048'575, "1024.0 KiB"}, {0, -5, "-5 B"},        {2, -2048, "-2048 B"},     {7, 1000, "1.0 KB"},
      {0, 5'000'000'000'000'000, "5000.0 TB"},  // TB is the last unit
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.n, c.mode), c.text) << int(c.mode) << " " << c.n;
}

// Rates come in as bytes per second; modes 0 and 3 print bits, so 12'500'000 * 8 gives "100 Mbps".
TEST(FormatRate, ByMode) {
  struct Case {
    std::uint8_t mode;
    double r;
    const char* text;
  } cases[] = {
      {0, 125'000'000, "1.00 Gbps"}, {0, 12'500'000, "100 Mbps"}, {1, 999'999, "1000 KB/s"},
      {1, 1'000'000, "1.0 MB/s"},    {1, 2'500'000'000, "2.50 GB/s"}, {3, 12'500'000, "100 Mbps"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rate(c.r, c.mode), c.text) << int(c.mode) << " " << c.r;
}

TEST(FormatProgress, OverallPercentAndEtaSuffix) {
  EXPECT_EQ(overall_percent(50, 200), 25);
  EXPECT_EQ(overall_percent(500, 200), 100);
  EXPECT_EQ(overall_percent(5, 0), 0);
  EXPECT_EQ(format_eta_suffix(0), "");
  EXPECT_EQ(format_eta_suffix(-1), "");
  const std::string eta = " \u00b7 " + tr("common.eta") + " ";
  // The argument is in milliseconds and partial seconds are dropped: 5400 gives 0:05, and 3599999
  // stays at 59:59.
  EXPECT_EQ(format_eta_suffix(5400), eta + "0:05");
  EXPECT_EQ(format_eta_suffix(3599999), eta + "59:59");
  EXPECT_EQ(format_eta_suffix(3600000), eta + "1:00:00");
}

TEST(FormatSize, FollowsTheUnitCell) {
  storage_units_cell().store(2);
  EXPECT_EQ(format_size(1024), "1.0 KiB");
  // The cell outlives this test, so it ends on 0 rather than leaving binary units for later tests.
  storage_units_cell().store(0);
  EXPECT_EQ(format_size(1024), "1.0 KB");
}

TEST(TransferBusy, OnlyWhileASessionRuns) {
  TransferShared shared;
  EXPECT_FALSE(transfer_busy(shared)) << "idle at application start";
  EXPECT_TRUE(shared.value.status_line.empty() && shared.value.files->rows.empty());
  // 9 stands for a phase outside the tested run of values; it must read as idle.
  for (std::uint8_t s : {0, 1, 2, 3, 4, 9}) {
    shared.value.phase = s;
    EXPECT_EQ(transfer_busy(shared), s == 1 || s == 2) << int(s);
  }
}

// A start replaces the whole record: phase 1, ipv6 reading as false, and fresh cells, so that
// the previous session's rows and relay flag are not the new one's.
TEST(TransferBusy, StartValues) {
  TransferShared shared;
  shared.value.status_line = "old";
  shared.value.sas_code = "12-34";
  shared.value.files->rows.push_back({});
  shared.value.relay_limited->store(true);
  // Kept to compare identity later, since empty rows alone could also mean the old list was
  // cleared.
  auto old_files = shared.value.files;
  shared.value = started_transfer_state();
  EXPECT_TRUE(transfer_busy(shared));
  EXPECT_EQ(shared.value.ipv6 & 1, 0);
  EXPECT_TRUE(shared.value.status_line.empty() && shared.value.sas_code.empty());
  EXPECT_TRUE(shared.value.files->rows.empty());
  EXPECT_NE(shared.value.files, old_files);
  EXPECT_FALSE(shared.value.relay_limited->load());
  EXPECT_FALSE(shared.value.quic_conn);
}

}  // namespace
}  // namespace nilvo::gui
