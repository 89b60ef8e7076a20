// The one rule for sizes and byte rates of every program (the storage_units setting). The page
// applies the same rule in its own script: webd/web/tests/helpers.test.mjs holds this table too.
#include "core/format_bytes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nilvo::core {
namespace {

// The unit is chosen before rounding, so 999'999 stays in KB and prints as 1000.0 KB. The
// Gigabytes choice prints as Decimal below 10'000'000 bytes and in GB with two decimals from there
// on. That is why 9'999'999 gives 10.0 MB and one byte more gives 0.01 GB.
TEST(FormatBytes, SizesByTheUnitChoice) {
  struct Case {
    StorageUnits units;
    std::uint64_t n;
    const char* text;
  };
  const Case cases[] = {
      {StorageUnits::Decimal, 0, "0 B"},
      {StorageUnits::Decimal, 999, "999 B"},
      {StorageUnits::Decimal, 1000, "1.0 KB"},
      {StorageUnits::Decimal, 1536, "1.5 KB"},
      {StorageUnits::Decimal, 999'999, "1000.0 KB"},
      {StorageUnits::Decimal, 1'500'000, "1.5 MB"},
      {StorageUnits::Decimal, 1'073'741'824, "1.1 GB"},  // 1 GiB
      {StorageUnits::Gigabytes, 9'999'999, "10.0 MB"},
      {StorageUnits::Gigabytes, 10'000'000, "0.01 GB"},
      {StorageUnits::Gigabytes, 1'073'741'824, "1.07 GB"},
      {StorageUnits::Binary, 1023, "1023 B"},
      {StorageUnits::Binary, 1024, "1.0 KiB"},
      {StorageUnits::Binary, 1'048'575, "1024.0 KiB"},
      {StorageUnits::Binary, 1'073'741'824, "1.0 GiB"},
      {StorageUnits::Decimal, 1250, "1.2 KB"},  // halfway: to the even digit
      {StorageUnits::Decimal, 1350, "1.4 KB"},
      {StorageUnits::Gigabytes, 125'000'000, "0.12 GB"},
      {StorageUnits::Gigabytes, 135'000'000, "0.14 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n, c.units), c.text) << int(c.units) << " " << c.n;
}

// Below one unit the fraction is cut off, not rounded: 976.9 gives 976 B/s and 0.5 gives 0.
// Negative rates and NaN count as zero.
TEST(FormatBytes, RatesAreTheSizeOfASecond) {
  struct Case {
    StorageUnits units;
    double bps;
    const char* text;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {StorageUnits::Decimal, 1'000'000, "1.0 MB/s"},  // a 1000-byte file saved in a millisecond
      {StorageUnits::Decimal, 976.9, "976 B/s"},
      {StorageUnits::Decimal, 26'214'400, "26.2 MB/s"},
      {StorageUnits::Gigabytes, 26'214'400, "26.2 MB/s"},  // gigabytes are for amounts
      {StorageUnits::Binary, 1'000'000, "976.6 KiB/s"},
      {StorageUnits::Binary, 26'214'400, "25.0 MiB/s"},
      {StorageUnits::Decimal, -5, "0 B/s"},
      {StorageUnits::Decimal, nan, "0 B/s"},
      {StorageUnits::Decimal, 0.5, "0 B/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_byte_rate(c.bps, c.units), c.text) << int(c.units) << " " << c.bps;
  // An infinite rate is held at the largest 64-bit count, 18'446'744'073'709'551'615, which is
  // 18446744.1 in TB.
  EXPECT_EQ(format_byte_rate(std::numeric_limits<double>::infinity(), StorageUnits::Decimal), "18446744.1 TB/s");
}

TEST(FormatBytes, TheProcessChoice) {
  auto& cell = storage_units_mode();
  // The cell is shared by the whole process, so the value found here goes back below. The checks
  // between are EXPECT, which carry on after a failure, so the restore is still reached.
  const auto kept = cell.load();
  cell.store(static_cast<std::uint8_t>(StorageUnits::Binary));
  EXPECT_EQ(format_bytes(1'073'741'824), "1.0 GiB");
  EXPECT_EQ(format_byte_rate(1'048'576), "1.0 MiB/s");
  cell.store(7);  // not a choice: decimal
  EXPECT_EQ(format_bytes(1'073'741'824), "1.1 GB");
  cell.store(kept);
  EXPECT_EQ(storage_units_of(std::string("mib")), StorageUnits::Binary);
  EXPECT_EQ(storage_units_of(std::string("gb")), StorageUnits::Gigabytes);
  // Names match in lower case only; other text and an unset setting fall back to decimal.
  EXPECT_EQ(storage_units_of(std::string("MIB")), StorageUnits::Decimal);
  EXPECT_EQ(storage_units_of(std::nullopt), StorageUnits::Decimal);
}

}  // namespace
}  // namespace nilvo::core
