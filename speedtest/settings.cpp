/*
 * Reads environment variables afresh at each call, so a change shows at the next one, and returns
 * the values as strings of their own.
 */
#include "speedtest/settings.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

namespace nilvo::speedtest {

std::optional<std::string> speedtest_url_setting() { return core::env::get("NILVO_SPEEDTEST_URL"); }

// An unset variable is an empty optional, which never equals "1".
bool env_flag_is_one(const char* name) { return core::env::get(name) == std::optional<std::string>("1"); }

bool speedtest_force_alt() { return env_flag_is_one("NILVO_SPEEDTEST_FORCE_ALT"); }

std::string public_ip_url_setting() {
  if (auto env = core::env::get("NILVO_PUBLIC_IP_URL")) {
    const auto trimmed = core::trim_unicode_space(*env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kDefaultPublicIpUrl);
}

}  // namespace nilvo::speedtest
