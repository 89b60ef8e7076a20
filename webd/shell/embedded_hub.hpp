#pragma once
// The hub started inside the daemon (--embed-signal).
//
// The signalling address is bound here, before the daemon goes on, so that a bind failure ends
// the start with status 1; the hub then serves on it as a detached task for the life of the
// process. An address without a host (":8080") is every address of the machine (IPv6 and IPv4),
// a hub other machines reach; the default, 127.0.0.1:8080, only this one.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::webd {

// How this process reaches the hub it bound on `signal_addr`: the address with port 0 replaced
// by `bound_port`; one without a host (":port", every address) as 127.0.0.1 with the port.
std::string embedded_hub_address(std::string_view signal_addr, std::optional<unsigned short> bound_port);

struct EmbeddedHub {
  std::string addr;        // how this process reaches it (embedded_hub_address)
  std::string signal_url;  // "ws://" + addr + "/ws"
  bool speedtest = false;  // it serves speed tests (a speed-test or cloud QUIC address is set)
  bool sign_in = false;    // it trusts a sign-in service (an OpenID Connect issuer is set)
};

// Binds `signal_addr`, fills the hub's configuration (the daemon's fixed values, then the
// hub's environment settings), spawns the hub and writes "embedded signaling on <url> (relay
// enabled)". The error is the line "nilvod: cannot bind embedded signal <addr>: <error>".
boost::asio::awaitable<std::expected<EmbeddedHub, std::string>> start_embedded_hub(
    std::string_view signal_addr);

}  // namespace nilvo::webd
