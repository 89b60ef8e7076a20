/*
 * Opens TCP sockets for peer links, optionally tied to one network interface, and runs the TLS
 * client handshake over a connected stream. A pinned connect goes through a fixed order: create
 * the descriptor, bind it to the device, bind the local address, hand it to asio, connect. A
 * failed device pin only produces a warning, while a failed address bind ends the connect. The one
 * state shared between calls is the process-wide flag that limits that warning to a single line.
 */
#include "transport/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/events.hpp"
#include "transport/byte_stream.hpp"
#include "transport/socket_util.hpp"

namespace nilvo::transport {

namespace {
// Guards no other data, so the relaxed load in egress_pin_warning_printed is enough.
std::atomic<bool> g_pin_warned{false};
}  // namespace

std::string EgressInterface::label() const {
  if (name) return *name;
  return local_ip.to_string();
}

std::string egress_pin_warning(const EgressInterface& iface, std::string_view os_error) {
  std::string out = "[multiconnect] egress pin failed for ";
  out += iface.label();
  out += " (";
  out += os_error;
  out += "): the lanes keep only their source-address bind and may all share the default route, "
         "so bonding may add nothing.";
  return out;
}

bool egress_pin_warning_printed() { return g_pin_warned.load(std::memory_order_relaxed); }

void pin_egress_interface(int fd, int /*family*/, const EgressInterface& iface) {
  if (!iface.index) return;
  // Linux: the device binding stands in for a per-socket unicast interface; it needs the
  // interface's name, which the index decides.
  char buf[IF_NAMESIZE] = {};
  std::string device;
  // The index is looked up first because it decides the interface; the stored name serves only
  // when the lookup fails.
  if (if_indextoname(*iface.index, buf) != nullptr)
    device = buf;
  else if (iface.name)
    device = *iface.name;
  // This value stands when neither source gave a name, so that case is reported like a failed
  // setsockopt.
  int err = ENODEV;
  if (!device.empty()) {
    err = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                     static_cast<socklen_t>(device.size())) == 0
              ? 0
              : errno;
  }
  if (err == 0) return;
  // exchange lets exactly one caller see false, so threads failing at the same moment still emit
  // one warning.
  if (!g_pin_warned.exchange(true)) {
    runtime::emit("egress", runtime::EventLevel::warning, egress_pin_warning(iface, IoError::from_errno(err).text));
  }
}

namespace detail {

IoResult<int> open_socket(int family, int type) {
  // Setting both flags in the socket call leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return fd;
}


// Port 0 lets the kernel choose the source port. The address bytes are already in network order,
// so they are copied without conversion.
IoResult<void> bind_local(int fd, const asio::ip::address& ip) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = 0;
    const auto bytes = ip.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = 0;
    sin6->sin6_flowinfo = 0;
    sin6->sin6_scope_id = 0;
    const auto bytes = ip.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace detail

asio::awaitable<IoResult<asio::ip::tcp::socket>> tcp_connect_pinned(
    asio::ip::tcp::endpoint target, std::optional<EgressInterface> iface) {
  auto ex = co_await asio::this_coro::executor;
  const bool v6 = target.address().is_v6();
  const int family = v6 ? AF_INET6 : AF_INET;
  // An interface of the other address family is ignored rather than refused: an IPv4 target with
  // an IPv6 interface gets a plain connect.
  const bool pinned = iface && iface->local_ip.is_v6() == v6;

  // Until the asio socket takes it over, the descriptor is a bare int that nothing closes by
  // itself, hence the explicit close when the bind fails.
  auto fd = detail::open_socket(family, SOCK_STREAM);
  if (!fd) co_return std::unexpected(std::move(fd.error()));
  if (pinned) {
    pin_egress_interface(*fd, family, *iface);
    if (auto ok = detail::bind_local(*fd, iface->local_ip); !ok) {
      ::close(*fd);
      co_return std::unexpected(std::move(ok.error()));
    }
  }
  boost::system::error_code ec;
  asio::ip::tcp::socket sock(ex);
  sock.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), *fd, ec);
  // The descriptor is non-blocking already; this sets asio's own mode, so that its synchronous
  // calls return would_block instead of waiting.
  if (!ec) sock.non_blocking(true, ec);
  if (ec) {
    ::close(*fd);
    co_return std::unexpected(io_error_from_asio(ec));
  }
  // as_tuple delivers a connect error as a value; plain use_awaitable would throw it.
  auto [cec] = co_await sock.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return std::unexpected(io_error_from_asio(cec));
  }
  co_return sock;
}

// ec is overwritten by each call and never read, so one refused option does not stop the next.
void tune_tcp_socket(asio::ip::tcp::socket& socket, bool secondary) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::receive_buffer_size(kTcpBuffer), ec);
  socket.set_option(
      asio::socket_base::send_buffer_size(secondary ? kTcpSecondarySndBuffer : kTcpBuffer), ec);
}

// The keep-alive values are in seconds, the user timeout in milliseconds. Probes alone would give
// up after about 2 + 4 * 1 = 6 s; on Linux the user timeout overrides that count, which makes the
// limit 8 s.
void watch_tcp_peer(asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1, idle = 2, interval = 1, probes = 4;
  const unsigned user_timeout_ms = static_cast<unsigned>(kTcpPeerSilenceLimit.count());
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

bool valid_server_name(std::string_view name) {
  boost::system::error_code ec;
  // Text that parses as an IP address is accepted at once and skips the DNS label rules.
  asio::ip::make_address(std::string(name), ec);
  if (!ec) return true;
  std::string_view s = name;
  // One final dot marks a fully qualified name and is dropped: "a.b." is checked as "a.b", but
  // "a.." leaves "a." and fails below.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  while (!s.empty()) {
    const auto dot = s.find('.');
    const std::string_view label = s.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
    if (s.empty()) return false;  // "a..b" style or a trailing second dot
  }
  return true;
}

// The views are last read before the handshake first suspends, but the body starts only when
// awaited, so their data must live until then.
asio::awaitable<std::expected<TlsStream, std::string>> tls_connect_pinned(
    asio::ip::tcp::socket stream, std::string_view peer_fp, std::span<const std::uint8_t> alpn,
    std::string_view server_name) {
  boost::system::error_code ignored;
  auto config = tls_client_config_pinned(peer_fp, alpn);
  if (!config) {
    stream.close(ignored);
    co_return std::unexpected(std::move(config.error()));
  }
  if (!valid_server_name(server_name)) {
    stream.close(ignored);
    co_return std::unexpected("bad SNI label '" + std::string(server_name) + "'");
  }
  // From here the stream belongs to tls_connect; the failures above had to close it themselves.
  auto tls = co_await tls_connect(std::move(stream), std::move(*config), std::string(server_name));
  if (!tls) co_return std::unexpected("tls: " + tls.error());
  co_return std::move(*tls);
}

}  // namespace nilvo::transport
