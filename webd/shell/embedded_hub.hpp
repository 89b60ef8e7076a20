#pragma once
// The hub started inside the daemon (--embed-signal).
//
// The signalling address is bound here, before the daemon goes on, so that a bind failure ends
// the start with status 1; the hub then serves on it as a detached task for the life of the
// process. An address without a host (":8080") binds loopback, like the default: the embedded
// hub is exposed to other machines only when the address names a host that does so.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace nilvo::webd {

// ":port" (optional "+", at most 65535) -> "127.0.0.1:port"; any other text unchanged, so
// that a malformed port is reported by the bind.
std::string embedded_signal_addr(std::string_view signal_addr);

struct EmbeddedHub {
  std::string addr;        // the address as bound (port 0 replaced by the real port)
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
