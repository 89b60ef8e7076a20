#pragma once
// Time-limited TURN credentials (the shared-secret scheme) and the hub's TURN settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal_server {

struct TurnCredential {
  std::string username;    // decimal now + lifetime
  std::string credential;  // padded base64 of HMAC-SHA1(secret, username)
};

TurnCredential turn_hmac_credential(std::string_view secret, std::uint64_t lifetime, std::uint64_t now);

struct TurnSettings {
  std::vector<std::string> urls;
  std::string secret;
  std::uint64_t ttl = 3600;
};


}  // namespace nilvo::signal_server
