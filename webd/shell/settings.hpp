#pragma once
// The daemon's own settings from the environment, read here and nowhere else in webd/.
//
//   variable                  meaning                                       read
//   NILVO_SHARE_USAGE         overrides the usage-sharing switch            at start-up
//   NILVO_SHARE_DIAGNOSTICS   overrides the diagnostics-sharing switch      at start-up
//   NILVO_WEBD_ALLOWED_HOSTS  extra Host names the local interface answers  at start-up
//   NILVO_WEBD_TOKEN          the local access token instead of a new one   at start-up
// Each reader gives the raw value, or nothing when the variable is unset.

#include <optional>
#include <string>

namespace nilvo::webd {

std::optional<std::string> share_usage_setting();
std::optional<std::string> share_diagnostics_setting();
std::optional<std::string> allowed_hosts_setting();
std::optional<std::string> webd_token_setting();

}  // namespace nilvo::webd
