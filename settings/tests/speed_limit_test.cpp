// The speed limit a user may set: a whole number of Mbit/s from 0 to 100000, typed or converted.
#include "settings/speed_limit.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace nilvo::settings {
namespace {

TEST(SpeedLimit, WholeNumbersFromZeroToTheHighestAndWhyTheRestIsRefused) {
  using P = SpeedLimitProblem;
  // The text "1e999" is too large for a double yet must count as out of range, while the text
  // "inf" is no number at all.
  struct Case {
    const char* typed;
    std::expected<double, P> want;
  } cases[] = {
      {"0", 0.0},
      {"50", 50.0},
      {" 250 ", 250.0},
      {"2.5e1", 25.0},
      {"100000", 100000.0},
      {"1e5", 100000.0},
      {"-5", std::unexpected(P::OutOfRange)},
      {"99999999", std::unexpected(P::OutOfRange)},
      {"1e9", std::unexpected(P::OutOfRange)},
      {"1e999", std::unexpected(P::OutOfRange)},
      {"2.5", std::unexpected(P::NotWhole)},
      {"", std::unexpected(P::NotANumber)},
      {"fast", std::unexpected(P::NotANumber)},
      {"50 Mbit/s", std::unexpected(P::NotANumber)},
      {"inf", std::unexpected(P::NotANumber)},
      {"nan", std::unexpected(P::NotANumber)},
  };
  // Comparing the whole std::expected checks the reason as well as the value, so a refusal for the
  // wrong reason fails too.
  for (const auto& c : cases) EXPECT_EQ(parse_speed_limit(c.typed), c.want) << c.typed;
  EXPECT_EQ(speed_limit_problem(std::numeric_limits<double>::quiet_NaN()), P::NotANumber);
  // Neither -0.5 nor 100000.5 is whole, but both must report OutOfRange: the range is judged
  // before wholeness.
  EXPECT_EQ(speed_limit_problem(-0.5), P::OutOfRange);
  EXPECT_EQ(speed_limit_problem(100000.5), P::OutOfRange);
  EXPECT_FALSE(speed_limit_problem(0));
}

}  // namespace
}  // namespace nilvo::settings
