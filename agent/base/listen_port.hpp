#pragma once
// The port on which this program's peer-facing listening sockets wait for peers: the LAN
// route's QUIC socket (the receiver), the direct route's HTTPS listener and the socket that
// accepts the extra QUIC subflows. Normally none (each takes a free port of the system's
// choosing). While the program's firewall exception is there it opens this port, and the front
// end that manages the exception (the desktop client, the daemon) sets it here, so that a peer's
// connection to these sockets gets through a firewall that drops what it was not told about.
//
// A socket binds the configured port of its own setting when one is set (NILVO_MC_UDP_PORT,
// NILVO_HTTPS_PORT); otherwise this port while it is free (a second session at the same time
// takes another), else any port. Any thread.

#include <cstdint>
#include <optional>
#include <utility>

namespace nilvo::agent {

// The exception's port of each program (one each, so that both can run beside each other).
inline constexpr std::uint16_t kDesktopPeerPort = 48997;
inline constexpr std::uint16_t kDaemonPeerPort = 48998;

// 0: none.
void set_peer_listen_port(std::uint16_t port);
std::uint16_t peer_listen_port();

// Binds with `bind(port)` (a callable returning something that tests true on success): the
// configured port when it is not 0; else the peer port while it is set and free, then port 0.
template <class Bind>
auto bind_listening_port(std::uint16_t configured, Bind&& bind) {
  if (configured != 0) return bind(configured);
  if (const std::uint16_t preferred = peer_listen_port(); preferred != 0) {
    auto bound = bind(preferred);
    if (bound) return bound;
  }
  return bind(std::uint16_t{0});
}

}  // namespace nilvo::agent
