#include "nat/turn_credentials.hpp"

#include "core/turn_credential.hpp"

#include <chrono>

namespace nilvo::nat {

TurnCredential turn_hmac_credential(std::string_view secret, std::uint64_t ttl, std::uint64_t now) {
  auto made = core::turn_time_limited_credential(secret, ttl, now);
  return TurnCredential{std::move(made.username), std::move(made.credential)};
}

std::vector<TurnServer> client_turn_servers(const std::vector<std::string>& urls,
                                            std::string_view secret, std::uint64_t now) {
  std::vector<TurnServer> out;
  if (urls.empty() || secret.empty()) return out;
  auto cred = turn_hmac_credential(secret, kClientTurnTtl, now);
  for (const auto& url : urls) out.push_back(TurnServer{url, cred.username, cred.credential});
  return out;
}

std::vector<TurnServer> turn_servers_from_config(const signal::TurnConfig& config) {
  std::vector<TurnServer> out;
  for (const auto& url : config.urls) out.push_back(TurnServer{url, config.username, config.credential});
  return out;
}

}  // namespace nilvo::nat
