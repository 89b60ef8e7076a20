#pragma once
// The speed-test client's settings, read from the environment at every call.

#include <optional>
#include <string>

namespace nilvo::speedtest {

// NILVO_SPEEDTEST_URL as set (valid UTF-8), or none.
std::optional<std::string> speedtest_url_setting();
// NILVO_SPEEDTEST_FORCE_ALT: the alternate plane only when the value is exactly "1".
bool speedtest_force_alt();

}  // namespace nilvo::speedtest
