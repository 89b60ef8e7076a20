#pragma once
// Hub addresses as the commands take them.

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::core {

// The hub's HTTP root for a hub address in any of the forms the commands take: white space and
// trailing "/" dropped, then a final "/ws"; "ws://" becomes "http://" and "wss://" "https://".
// "ws://127.0.0.1:8080/ws" gives "http://127.0.0.1:8080"; an http(s) address stays as it is.
std::string hub_http_root(std::string_view address);

// Why `address` cannot name a hub to dial (kHubAddressRule), or nothing when it can: after the
// white space at its ends, "ws://" or "wss://" (as the signalling dial spells them), a host (a
// name of letters, digits, '-', '.' and '_', or an IPv6 address in brackets), an optional port
// of 1 to 65535, then any path without white space or control characters. The empty text is
// no address at all (the built-in hub is used) and passes.
std::optional<std::string> hub_address_problem(std::string_view address);

inline constexpr std::string_view kHubAddressRule =
    "a hub address is a ws:// or wss:// URL with a host, like wss://hub.example/ws";

}  // namespace nilvo::core
