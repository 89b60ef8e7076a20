// The core layer's settings readers.
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace nilvo::core {
namespace {

TEST(CoreSettings, InflightBudgetParsesMebibytes) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"64", 67108864},
      {" 64 ", 67108864},
      {"+64", 67108864},
      {"0", 0},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"lots", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"17592186044415", 17592186044415ull * 1048576},
      {"17592186044416", 18446744073709551615ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    ::setenv("NILVO_INFLIGHT_BUDGET_MB", c.value, 1);
    EXPECT_EQ(inflight_budget_mb(), c.bytes) << c.value;
  }
  ::unsetenv("NILVO_INFLIGHT_BUDGET_MB");
  EXPECT_EQ(inflight_budget_mb(), std::nullopt);
}

TEST(CoreSettings, ConfigRootTakesAnyBytesButNotEmpty) {
  const char* old = std::getenv("NILVO_CONFIG_ROOT");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("NILVO_CONFIG_ROOT");
  EXPECT_EQ(config_root_setting(), std::nullopt);
  ::setenv("NILVO_CONFIG_ROOT", "", 1);
  EXPECT_EQ(config_root_setting(), std::nullopt);
  ::setenv("NILVO_CONFIG_ROOT", " /tmp/r\xff ", 1);  // taken as set: not trimmed, not UTF-8
  EXPECT_EQ(config_root_setting(), std::filesystem::path(" /tmp/r\xff "));
  if (saved) ::setenv("NILVO_CONFIG_ROOT", saved->c_str(), 1);
  else ::unsetenv("NILVO_CONFIG_ROOT");
}

}  // namespace
}  // namespace nilvo::core
