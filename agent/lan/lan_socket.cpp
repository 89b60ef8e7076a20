#include "agent/lan/lan_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/base/listen_port.hpp"
#include "transport/io_error.hpp"
#include "transport/udp.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

std::string lan_os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return transport::IoError::from_errno(ec.value()).text;
  return ec.message();
}

namespace {

sockaddr_in any_v4(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return a;
}

// Hands a bound IPv4 UDP descriptor to the runtime (closing it on failure).
std::expected<asio::ip::udp::socket, std::string> adopt_v4(const asio::any_io_executor& ex, int fd,
                                                           std::string_view prefix) {
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(std::string(prefix) + lan_os_error_text(ec));
  }
  return socket;
}

}  // namespace

asio::ip::udp::endpoint lan_group_endpoint() {
  return {asio::ip::make_address_v4(kLanGroup), kLanPort};
}

std::expected<asio::ip::udp::socket, std::string> lan_multicast_socket(const asio::any_io_executor& ex,
                                                                       const asio::ip::address_v4& iface) {
  auto fail = [](int fd, int err) {
    if (fd >= 0) ::close(fd);
    return std::unexpected("bind LAN multicast: " + transport::IoError::from_errno(err).text);
  };
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1, errno);

  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(fd, errno);

  const sockaddr_in any = any_v4(kLanPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return fail(fd, errno);

  in_addr local{};
  local.s_addr = htonl(iface.to_uint());
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = htonl(asio::ip::make_address_v4(kLanGroup).to_uint());
  membership.imr_interface = local;
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    return fail(fd, errno);
  }
  const unsigned char loop = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) return fail(fd, errno);
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) return fail(fd, errno);
  const unsigned char ttl = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);  // best effort

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(fd, errno);

  return adopt_v4(ex, fd, "multicast socket: ");
}

std::expected<asio::ip::udp::socket, std::string> lan_quic_socket(const asio::any_io_executor& ex) {
  auto fail = [](int err) { return std::unexpected("bind LAN QUIC socket: " + transport::IoError::from_errno(err).text); };
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  auto socket = adopt_v4(ex, fd, "bind LAN QUIC socket: ");
  if (!socket) return socket;
  (void)transport::tune_udp_buffers(*socket);
  // The program's peer port while its firewall exception opens it (a failed bind leaves the
  // socket unbound, so the next port can be tried on it), else any port.
  int err = 0;
  const bool bound = bind_listening_port(0, [&](std::uint16_t port) {
    const sockaddr_in any = any_v4(port);
    const bool ok = ::bind(socket->native_handle(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    if (!ok) err = errno;
    return ok;
  });
  if (!bound) return fail(err);
  return socket;
}

}  // namespace nilvo::agent
