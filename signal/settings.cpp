#include "signal/settings.hpp"

#include "core/env.hpp"
#include "signal/trust.hpp"

#include <string_view>

namespace nilvo::signal {

std::vector<std::string> trusted_hosts_from_env() {
  auto value = core::env::get("NILVO_SIGNAL_TRUSTED_HOSTS");  // nullopt when unset or not UTF-8
  if (!value) return {};
  return parse_trusted_hosts(std::string_view(*value));
}

}  // namespace nilvo::signal
