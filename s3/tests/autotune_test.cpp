// The recommendation rule and the speed test's fixed payload.
#include "s3/autotune.hpp"

#include <gtest/gtest.h>

namespace nilvo::s3 {
namespace {

TEST(Autotune, RecommendsTheSmallestLevelNearTheBest) {
  auto mbps = [](double m) { return m * 1e6; };
  EXPECT_EQ(recommend_parallelism({{1, mbps(10)}, {2, mbps(19)}, {4, mbps(20)}, {8, mbps(20.5)}}), 2u);
  EXPECT_EQ(recommend_parallelism({{1, mbps(10)}, {2, mbps(12)}, {4, mbps(30)}, {8, mbps(31)}}), 4u);
  EXPECT_EQ(recommend_parallelism({}), 8u);
}

TEST(Autotune, SpeedtestPayloadIsFixed) {
  const auto p = speedtest_payload(4);
  EXPECT_EQ(static_cast<unsigned char>(p[0]), 0x42);
  EXPECT_EQ(static_cast<unsigned char>(p[1]), 0xE9);
  EXPECT_EQ(static_cast<unsigned char>(p[2]), 0x3F);
  EXPECT_EQ(static_cast<unsigned char>(p[3]), 0x60);
  EXPECT_EQ(speedtest_payload(1000), speedtest_payload(1000));
}

}  // namespace
}  // namespace nilvo::s3
