/*
 * Plan names map to tiers 1 to 3, and a name that matches none of them falls back to tier 0,
 * "free".
 */
#include "core/plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nilvo::core {
namespace {

TEST(PlanTier, TrimmedAndCaseFoldedNamesOfTheFourTiers) {
  struct Case {
    std::string name;
    std::uint8_t tier;
  } cases[] = {
      {"basic", 1},      {"premium", 2},         {"max", 3},          {" Premium ", 2},   {"\tMAX\r\n", 3},
      {"BaSiC", 1},      {"free", 0},            {"", 0},             {"pro", 0},         {"maximum", 0},
      {"ma x", 0},       {"\xC2\xA0max", 0},     // only ASCII white space is trimmed
      {"m\xC3\xA1x", 0}, {std::string("max\0", 4), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_tier(c.name), c.tier) << c.name;
    // The name comes back in the table's spelling, so " Premium " must give kPlanNames[2].
    EXPECT_EQ(plan_name(c.name), kPlanNames[c.tier]) << c.name;
  }
  EXPECT_EQ(plan_tier_name(0), "free");
  EXPECT_EQ(plan_tier_name(3), "max");
  // 4 is one past the last tier.
  EXPECT_EQ(plan_tier_name(4), "free");
}

}  // namespace
}  // namespace nilvo::core
