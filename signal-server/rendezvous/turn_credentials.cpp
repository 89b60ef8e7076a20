/*
 * Repacks the username and credential that the core helper derives from secret, lifetime and
 * current time into the hub's own type.
 */
#include "signal-server/rendezvous/turn_credentials.hpp"

#include "core/turn_credential.hpp"

namespace nilvo::signal_server {

TurnCredential turn_hmac_credential(std::string_view secret, std::uint64_t lifetime, std::uint64_t now) {
  auto made = core::turn_time_limited_credential(secret, lifetime, now);
  return TurnCredential{std::move(made.username), std::move(made.credential)};
}

}  // namespace nilvo::signal_server
