#pragma once
// Time-limited TURN credentials minted from a secret shared with the TURN server: the user name
// is the expiry (Unix seconds, decimal digits only), the password the padded base64 of
// HMAC-SHA1(secret, user name). The client mints its own with a lifetime of 3600 s when a TURN
// URL and a shared secret are configured.

#include "nat/connect.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::nat {

struct TurnCredential {
  std::string username;
  std::string credential;  // always 28 characters
};

TurnCredential turn_hmac_credential(std::string_view secret, std::uint64_t ttl, std::uint64_t now);

inline constexpr std::uint64_t kClientTurnTtl = 3600;

// One TurnServer per URL with credentials minted at `now` (3600 s lifetime); empty when there
// is no URL or the secret is empty.
std::vector<TurnServer> client_turn_servers(const std::vector<std::string>& urls,
                                            std::string_view secret, std::uint64_t now);
// The hub's "turn" message as TurnServers (one per URL, same credentials).
std::vector<TurnServer> turn_servers_from_config(const signal::TurnConfig& config);

}  // namespace nilvo::nat
