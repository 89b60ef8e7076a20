#pragma once
// The speed-test client's settings, read from the environment at every call.

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::speedtest {

// NILVO_SPEEDTEST_URL as set (valid UTF-8), or none.
std::optional<std::string> speedtest_url_setting();
// Whether the variable `name` is set to exactly "1" (not "true", "01" or " 1").
bool env_flag_is_one(const char* name);
// NILVO_SPEEDTEST_FORCE_ALT: the alternate plane only when the value is exactly "1".
bool speedtest_force_alt();
// NILVO_PUBLIC_IP_URL: the IP-echo service asked for the public address (its root answers a GET
// with the caller's address as text); when unset or blank, kDefaultPublicIpUrl.
inline constexpr std::string_view kDefaultPublicIpUrl = "https://api.ipify.org";
std::string public_ip_url_setting();

}  // namespace nilvo::speedtest
