/*
 * Opens and sizes the UDP sockets that QUIC endpoints run on. A raw descriptor is opened and bound
 * first, by bound_udp for the wildcard address or through the detail helpers for a pinned
 * interface, and adopt_fd then wraps it in a non-blocking asio socket. quic_endpoint_socket
 * chooses between the two routes and tunes the buffers of the result. A socket that already exists
 * skips the opening and goes through prepare_adopted_udp_socket.
 */
#include "transport/udp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/env.hpp"
#include "transport/byte_stream.hpp"
#include "transport/settings.hpp"
#include "transport/socket_util.hpp"

namespace nilvo::transport {

namespace {

// v6 has to match the family fd was opened with, because asio records it as the socket's protocol.
IoResult<asio::ip::udp::socket> adopt_fd(const asio::any_io_executor& ex, int fd, bool v6) {
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(io_error_from_asio(ec));
  }
  return sock;
}

IoResult<int> bound_udp(int family, std::uint16_t port) {
  auto fd = detail::open_socket(family, SOCK_DGRAM);
  if (!fd) return fd;
  // errno is saved before the close, which may overwrite it, so the caller gets the error of the
  // step that failed.
  const auto fail = [&] {
    const int err = errno;
    ::close(*fd);
    return std::unexpected(IoError::from_errno(err));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    // Turning V6ONLY off lets one socket also receive IPv4 datagrams, as mapped addresses. Linux
    // accepts the change only before the bind.
    const int off = 0;
    if (setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return fail();
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  }
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail();
  return fd;
}

}  // namespace

IoResult<asio::ip::udp::socket> any_udp_socket(const asio::any_io_executor& ex, std::uint16_t port) {
  if (auto fd6 = bound_udp(AF_INET6, port)) return adopt_fd(ex, *fd6, true);
  auto fd4 = bound_udp(AF_INET, port);
  if (!fd4) return std::unexpected(std::move(fd4.error()));
  return adopt_fd(ex, *fd4, false);
}

IoResult<asio::ip::udp::socket> pinned_udp_socket(const asio::any_io_executor& ex,
                                                  const EgressInterface& iface) {
  // The address family of local_ip decides the socket, the pin and the asio protocol alike, so the
  // three agree.
  const bool v6 = iface.local_ip.is_v6();
  const int family = v6 ? AF_INET6 : AF_INET;
  auto fd = detail::open_socket(family, SOCK_DGRAM);
  if (!fd) return std::unexpected(std::move(fd.error()));
  pin_egress_interface(*fd, family, iface);
  if (auto ok = detail::bind_local(*fd, iface.local_ip); !ok) {
    ::close(*fd);
    return std::unexpected(std::move(ok.error()));
  }
  return adopt_fd(ex, *fd, v6);
}

std::optional<std::uint64_t> parse_udp_sndbuf(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!core::env::valid_utf8(text)) return std::nullopt;
  // " 4096 " gives 4096. An explicit 0 is a value of its own, distinct from nullopt, and
  // tune_udp_buffers treats the two differently.
  return core::env::parse_u64(core::env::trim_ascii(text));
}

IoResult<void> tune_udp_buffers(asio::ip::udp::socket& socket) {
  const int fd = socket.native_handle();
  const int rcv = kUdpRecvBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  const auto wanted = udp_sndbuf_setting();
  const std::uint64_t value = wanted.value_or(kUdpSendBufferDefault);
  if (value == 0) return {};
  // Only the low 32 bits count: 4295032832 (2^32 + 65536) asks for 65536 bytes.
  const int snd = static_cast<int>(static_cast<std::uint32_t>(value));
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<asio::ip::udp::socket> quic_endpoint_socket(const asio::any_io_executor& ex,
                                                     const std::optional<EgressInterface>& iface) {
  // Port 0 lets the kernel choose a free port.
  auto sock = iface ? pinned_udp_socket(ex, *iface) : any_udp_socket(ex, 0);
  if (!sock) return sock;
  (void)tune_udp_buffers(*sock);
  return sock;
}

IoResult<void> prepare_adopted_udp_socket(asio::ip::udp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    // The close reports into its own variable, so ec still holds the failure that is returned.
    socket.close(ignored);
    return std::unexpected(io_error_from_asio(ec));
  }
  (void)tune_udp_buffers(socket);
  return {};
}

}  // namespace nilvo::transport
