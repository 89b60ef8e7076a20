#pragma once
// TCP sockets of peer links: egress-interface pinning, pinned connects, tuning, and the pinned
// TLS client connect of service clients.
//
// Every socket made here is non-blocking and close-on-exec from creation.
//
// Pinning on Linux: a socket pinned to an interface with an index (or a name) gets
// SO_BINDTODEVICE to that interface (needs CAP_NET_RAW) and is always bound to the interface's
// local address. When the device option fails, one warning line goes to standard error once
// per process (shared by every pinning site), and the socket keeps only its source bind.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transport/io_error.hpp"
#include "transport/tls.hpp"

namespace nilvo::transport {

namespace asio = boost::asio;

struct EgressInterface {
  std::optional<std::string> name;
  std::optional<std::uint32_t> index;
  asio::ip::address local_ip;

  // `name` when present, else local_ip in its usual text form.
  std::string label() const;
};

// Sets the interface option on `fd` when the interface has an index; never fails (prints the
// once-per-process warning instead). `family` is AF_INET or AF_INET6.
void pin_egress_interface(int fd, int family, const EgressInterface& iface);

// The warning line (without the trailing line break) for a failed pin.
std::string egress_pin_warning(const EgressInterface& iface, std::string_view os_error);
// True once the warning has been printed in this process (tests).
bool egress_pin_warning_printed();

// Plain connect when there is no interface or its address family differs from the target's;
// otherwise a socket pinned to and bound at the interface's address. OS errors are returned.
asio::awaitable<IoResult<asio::ip::tcp::socket>> tcp_connect_pinned(
    asio::ip::tcp::endpoint target, std::optional<EgressInterface> iface);

// No-delay on, SO_RCVBUF 4 MiB, SO_SNDBUF 1 MiB when secondary else 4 MiB; failures ignored
// (the kernel may also clamp or double the values; that is accepted).
void tune_tcp_socket(asio::ip::tcp::socket& socket, bool secondary);

// The liveness check of a peer link's TCP connection (the QUIC links' counterpart, quic/config.hpp):
// a peer that vanished without closing (its machine or network gone) is noticed within 8 s.
// Keep-alive probes once nothing has come for 2 s, one a second, the connection ending once
// nothing has come for 8 s; and data left unacknowledged for 8 s ends it too (TCP_USER_TIMEOUT:
// long enough that the retransmission after a 5 s outage, about 6.2 s after the last
// acknowledgement, still comes in time). Failures ignored.
void watch_tcp_peer(asio::ip::tcp::socket& socket);
// How long a watched connection's peer may stay silent before the connection ends.
inline constexpr std::chrono::milliseconds kTcpPeerSilenceLimit{8000};

inline constexpr int kTcpBuffer = 4 * 1024 * 1024;
inline constexpr int kTcpSecondarySndBuffer = 1024 * 1024;

// True when `name` is a DNS name or the text form of an IP address usable as a server name.
bool valid_server_name(std::string_view name);

// TLS client over a connected stream, no client certificate, server pinned to peer_fp, ALPN
// `alpn`, SNI `server_name`. Errors: the configuration's text; "bad SNI label '<name>'" (stream
// closed, nothing sent); "tls: <error>" for the handshake.
asio::awaitable<std::expected<TlsStream, std::string>> tls_connect_pinned(
    asio::ip::tcp::socket stream, std::string_view peer_fp, std::span<const std::uint8_t> alpn,
    std::string_view server_name);

}  // namespace nilvo::transport
