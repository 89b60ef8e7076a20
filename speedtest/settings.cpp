#include "speedtest/settings.hpp"

#include "core/env.hpp"

namespace nilvo::speedtest {

std::optional<std::string> speedtest_url_setting() { return core::env::get("NILVO_SPEEDTEST_URL"); }

bool speedtest_force_alt() { return core::env::get("NILVO_SPEEDTEST_FORCE_ALT") == std::optional<std::string>("1"); }

}  // namespace nilvo::speedtest
