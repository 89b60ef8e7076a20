/*
 * Four one-line readers that each look one variable up through core::env::get at the time of the
 * call and hand the result back unchanged.
 */
#include "webd/shell/settings.hpp"

#include "core/env.hpp"

namespace nilvo::webd {

std::optional<std::string> share_usage_setting() { return core::env::get("NILVO_SHARE_USAGE"); }
std::optional<std::string> share_diagnostics_setting() { return core::env::get("NILVO_SHARE_DIAGNOSTICS"); }
std::optional<std::string> allowed_hosts_setting() { return core::env::get("NILVO_WEBD_ALLOWED_HOSTS"); }
std::optional<std::string> webd_token_setting() { return core::env::get("NILVO_WEBD_TOKEN"); }

}  // namespace nilvo::webd
