// The short text of a time still to come: the nearest whole count of a unit used from two of it on.
#include "core/time_left.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace nilvo::core {
namespace {

TEST(TimeLeft, TheNearestCountOfAUnitUsedFromTwoOfItOn) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},          {59, "59s"},          {60, "60s"},       {89, "89s"},         {119, "119s"},
      {120, "2m"},        {149, "2m"},          {150, "3m"},       {3600, "60m"},       {7199, "2h"},
      {7200, "2h"},       {86399, "24h"},       {86400, "24h"},    {172800, "2d"},      {604800 - 5, "7d"},
      {604800, "7d"},     {30 * 86400 - 1, "30d"},                 {UINT64_MAX, "213503982334601d"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(time_left_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace nilvo::core
