/*
 * Turns environment variables into the NAT layer's settings, keeping no state here: each call asks
 * core::env again and leaves time-out parsing and TURN credentials to helpers.
 */
#include "nat/settings.hpp"

#include "core/env.hpp"
#include "nat/candidates.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace nilvo::nat {

namespace {

std::optional<std::chrono::milliseconds> ms_setting(const char* name, std::uint64_t default_seconds) {
  auto v = core::env::get(name);
  // The view borrows from `v`, which outlives the call; an unset variable goes in as nullopt, with
  // the default in seconds.
  return parse_ms_setting(v ? std::optional<std::string_view>(*v) : std::nullopt, default_seconds);
}

}  // namespace

IceTimeouts ice_timeouts() {
  return IceTimeouts{ms_setting("NILVO_ICE_DISCONNECTED_MS", 5), ms_setting("NILVO_ICE_FAILED_MS", 13)};
}

bool force_relay_fallback() { return core::env::is_set("NILVO_FORCE_RELAY_FALLBACK"); }

std::vector<TurnServer> client_turn_servers_from_env() {
  auto raw = core::env::get("NILVO_TURN_URL");
  auto secret = core::env::get_nonempty("NILVO_TURN_SECRET");
  if (!raw || !secret) return {};
  std::vector<std::string> urls;
  std::string_view rest = *raw;
  for (;;) {
    auto comma = rest.find(',');
    // For "a, ,b" this yields "a" and "b"; the blank piece is skipped.
    auto piece = core::env::trim_ascii(rest.substr(0, comma));
    if (!piece.empty()) urls.emplace_back(piece);
    // Must precede remove_prefix: npos + 1 wraps to 0, so the last piece would repeat forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return client_turn_servers(urls, *secret, runtime::unix_now());
}

}  // namespace nilvo::nat
