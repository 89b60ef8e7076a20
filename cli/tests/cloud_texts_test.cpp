// The texts of `nilvo cloud` that come from values: limits, the stored measurement's summary,
// rates, the speed-test verdict and local download names.
#include "cli/cloud_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace nilvo::cli {
namespace {

TEST(CloudTexts, LimitsRatesAndVerdicts) {
  EXPECT_EQ(format_limit(0), "unlimited");
  // Units are decimal: 1536 / 1000 = 1.536, cut to one decimal place.
  EXPECT_EQ(format_limit(1536), "1.5 KB");
  EXPECT_EQ(rate_text(-1), "0 B/s");
  EXPECT_EQ(rate_text(std::nan("")), "0 B/s");
  // A rate past the unsigned 64-bit range saturates at 2^64 - 1, about 18446744.07 decimal TB.
  EXPECT_EQ(rate_text(1e30), "18446744.1 TB/s");
  EXPECT_EQ(rate_text(1048576.9), "1.0 MB/s");
  EXPECT_EQ(verdict_line("upload", 10e6, 16e6),
            "  upload: parallel is 1.6\xC3\x97 faster \xE2\x86\x92 limited by a SINGLE TCP stream; parallel multipart helps "
            "(nilvo does it automatically for uploads \xE2\x89\xA5"
            "16 MiB).\n");
  // The verdict follows the unrounded ratio: 1.59 prints as 1.6 like the case above, yet still
  // counts as no gain.
  EXPECT_EQ(verdict_line("download", 10e6, 15.9e6),
            "  download: parallel \xE2\x89\x88 single (1.6\xC3\x97) \xE2\x86\x92 limited by the PIPE itself (your ISP link / "
            "the server), not the stream.\n");
  // A single-stream rate of zero gives the ratio 0.0 instead of a division by zero.
  EXPECT_NE(verdict_line("upload", 0, 5).find("(0.0\xC3\x97)"), std::string::npos);
}

TEST(CloudTexts, SpeedtestSummaryAges) {
  cloud::SpeedtestRecord r;
  r.single_up_bps = 1024;
  r.parallel_up_bps = 2048;
  // A stream count of 0 is shown as 1.
  r.parallel = 0;
  const std::int64_t now = 1'000'000;
  // Both sides of each age boundary: 0 means no known time, a future time counts as just now, and
  // hours round down (86399 / 3600 gives 23).
  struct Case {
    std::int64_t at;
    const char* age;
  } cases[] = {{0, "earlier"}, {now - 3599, "just now"}, {now + 50, "just now"}, {now - 3600, "1 h ago"},
               {now - 86399, "23 h ago"}, {now - 86400, "1 day(s) ago"}};
  for (const auto& c : cases) {
    r.at = c.at;
    EXPECT_EQ(speedtest_summary(r, now),
              std::string("measured ") + c.age + " over HTTPS: 1\xC3\x97 1.0 KB/s, 1\xC3\x97 2.0 KB/s, QUIC not measured");
  }
  r.protocol = "HTTP \xC2\xB7 HTTP/2";
  r.quic_up_bps = 1048576;
  r.parallel = 4;
  // The age is still that of the loop's last case, now - 86400.
  EXPECT_EQ(speedtest_summary(r, now),
            "measured 1 day(s) ago over HTTP \xC2\xB7 HTTP/2: 1\xC3\x97 1.0 KB/s, 4\xC3\x97 2.0 KB/s, QUIC 1.0 MB/s");
}

}  // namespace
}  // namespace nilvo::cli
