// The speed-test switches read from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "speedtest/settings.hpp"

namespace nilvo::speedtest {
namespace {

TEST(SpeedtestSettings, ForceAltOnlyForExactlyOne) {
  ::unsetenv("NILVO_SPEEDTEST_FORCE_ALT");
  EXPECT_FALSE(speedtest_force_alt());
  struct Case {
    const char* value;
    bool on;
  };
  for (const auto& c : {Case{"1", true}, Case{"", false}, Case{"true", false}, Case{"yes", false}, Case{"01", false},
                        Case{" 1", false}, Case{"1 ", false}, Case{"0", false}, Case{"\xff", false}}) {
    ::setenv("NILVO_SPEEDTEST_FORCE_ALT", c.value, 1);
    EXPECT_EQ(speedtest_force_alt(), c.on) << "'" << c.value << "'";
  }
  ::unsetenv("NILVO_SPEEDTEST_FORCE_ALT");
}

}  // namespace
}  // namespace nilvo::speedtest
