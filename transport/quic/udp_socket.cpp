/*
 * Wraps one bound UDP socket for QUIC and moves batches of datagrams through non-blocking sendmmsg
 * and recvmmsg calls. Both bind and adopt end in the constructor, which may move the descriptor to
 * another io_context, raises its buffers and finds out which offloads the kernel takes. A send or
 * receive that cannot proceed returns operation_would_block, the cue to await wait_writable or
 * wait_readable and try again. Sends and receives share close_mutex_ while close() takes it
 * exclusively, so the descriptor cannot vanish under a running system call. After construction
 * gso_ can only go from true to false.
 */
#include "transport/quic/udp_socket.hpp"

#include "platform/descriptors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <unistd.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/env.hpp"

#ifndef UDP_SEGMENT
// Stand in for system headers that lack these names. The running kernel may still refuse either
// option, which the constructor finds out through setsockopt.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace nilvo::transport::quic {

namespace {

constexpr int kBufferBytes = 16 * 1024 * 1024;
// Datagrams in one offload message. With kMaxMsgs messages a single try_send takes at most 64 * 64
// = 4096 datagrams, or 64 without offload.
constexpr std::size_t kMaxGsoSegments = 64;
// Payload cap of one offload message. It also keeps the segment size of a run within the 16 bits
// the control message has for it.
constexpr std::size_t kMaxGsoBytes = 65000;
// Messages per system call; it also sizes the fixed arrays that try_send and try_receive keep on
// the stack.
constexpr std::size_t kMaxMsgs = 64;

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Returns -1 on failure, which cannot be mistaken for a result because the options read here are
// buffer sizes and MTUs.
int get_int_opt(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// Raises a buffer to 16 MiB: the ordinary option first (clamped by the sysctl maximum), then the
// privileged one when the kernel clamped it. The kernel reports twice the value it accepted.
void raise_buffer(int fd, int opt, int force_opt) {
  int v = kBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v);
  // A failed read gives -1 and so also leads to the privileged attempt. Neither setsockopt result
  // is checked: without the privilege the socket keeps what the first call achieved.
  if (get_int_opt(fd, SOL_SOCKET, opt) < kBufferBytes) {
    ::setsockopt(fd, SOL_SOCKET, force_opt, &v, sizeof v);
  }
}

// Any family other than AF_INET is read as IPv6, which holds for the addresses a UDP socket of
// either family reports.
UdpEndpoint from_sockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return {asio::ip::address_v4(b), ntohs(sin.sin_port)};
  }
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &sin6.sin6_addr, 16);
  // The scope id has to stay with the address, as a link-local peer cannot be reached again
  // without its interface.
  asio::ip::address_v6 a(b, sin6.sin6_scope_id);
  // A dual-stack socket reports IPv4 senders in mapped form. Unwrapping them here gives a peer the
  // same endpoint value whichever kind of socket received it; try_send maps it back.
  if (a.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, a), ntohs(sin6.sin6_port)};
  return {a, ntohs(sin6.sin6_port)};
}

// The same socket on an engine I/O thread's io_context; unchanged when it cannot be moved.
asio::ip::udp::socket rehome(asio::ip::udp::socket socket, bool io_thread) {
  if (!io_thread || !socket.is_open()) return socket;
  boost::system::error_code ec;
  // Read before the release, because both assign calls below need the protocol and the old socket
  // object no longer has the descriptor by then.
  const auto local = socket.local_endpoint(ec);
  if (ec) return socket;
  auto engine = engine_io_executor();
  if (!engine) return socket;  // no engine installed: the socket stays where it is
  asio::ip::udp::socket moved(*engine);
  // From here until an assign succeeds no socket object owns fd, so a failed move has to hand it
  // back rather than just return.
  const int fd = socket.release(ec);
  if (ec) return socket;
  moved.assign(local.protocol(), fd, ec);
  if (!ec) return moved;
  // Back where it came from.
  boost::system::error_code ignored;
  socket.assign(local.protocol(), fd, ignored);
  return socket;
}

}  // namespace

// Examples: "1", "00" and "false" turn offload off, while " 0 " trims to "0" and leaves it on.
bool parse_no_gso(const char* value) {
  if (value == nullptr) return false;
  std::string_view v(value);
  if (!core::env::valid_utf8(v)) return false;
  v = core::env::trim_ascii(v);
  return !(v.empty() || v == "0");
}

bool is_loopback_peer(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  // The IPv6 loopback test matches ::1 alone, so a mapped 127.x address has to be unwrapped and
  // tested as IPv4.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::optional<std::size_t> UdpPacketSocket::known_path_payload(const UdpEndpoint& peer) const {
  if (!is_loopback_peer(peer.address())) return std::nullopt;
  // A connected probe socket of the peer's family: the kernel fills in the route's MTU.
  sockaddr_storage dst{};
  socklen_t dstlen;
  // A mapped peer is probed as IPv4, since its packets carry the 20-byte IPv4 header and follow
  // the IPv4 route.
  const bool v4 = peer.address().is_v4() || peer.address().to_v6().is_v4_mapped();
  if (v4) {
    auto& sin = reinterpret_cast<sockaddr_in&>(dst);
    sin.sin_family = AF_INET;
    // Port 0 is no usable destination, so another number takes its place. Connecting a UDP socket
    // sends nothing; it only fixes the route.
    sin.sin_port = htons(peer.port() == 0 ? 9 : peer.port());
    const auto a = peer.address().is_v4()
                       ? peer.address().to_v4()
                       : asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6());
    const auto b = a.to_bytes();
    std::memcpy(&sin.sin_addr, b.data(), 4);
    dstlen = sizeof(sockaddr_in);
  } else {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(dst);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(peer.port() == 0 ? 9 : peer.port());
    const auto b = peer.address().to_v6().to_bytes();
    std::memcpy(&sin6.sin6_addr, b.data(), 16);
    dstlen = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int mtu = -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), dstlen) == 0) {
    // The kernel answers the MTU query only on a connected socket, hence the connect before it.
    mtu = v4 ? get_int_opt(fd, IPPROTO_IP, IP_MTU) : get_int_opt(fd, IPPROTO_IPV6, IPV6_MTU);
  }
  ::close(fd);
  const int headers = (v4 ? 20 : 40) + 8;
  // Also catches the -1 of a failed connect or query, and keeps the subtraction below from
  // wrapping when converted to unsigned. With an MTU of 65536, IPv4 gives 65536 - 28 = 65508, cut
  // to 65507, and IPv6 gives 65536 - 48 = 65488.
  if (mtu <= headers) return std::nullopt;
  return std::min(static_cast<std::size_t>(mtu - headers), max_datagram_size());
}

UdpPacketSocket::UdpPacketSocket(asio::ip::udp::socket socket, Options options)
    : socket_(rehome(std::move(socket), options.io_thread)) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  // Kept as a copy, so local_endpoint() needs no system call and still answers after close().
  local_ = socket_.local_endpoint(ec);
  v6_ = local_.address().is_v6();
  const int fd = socket_.native_handle();
  raise_buffer(fd, SO_RCVBUF, SO_RCVBUFFORCE);
  if (!udp_sndbuf_set()) raise_buffer(fd, SO_SNDBUF, SO_SNDBUFFORCE);
  // Set on an IPv6 socket too, because a dual-stack one sends to mapped IPv4 peers under the IPv4
  // setting.
  int probe = IP_PMTUDISC_PROBE;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  if (v6_) {
    int probe6 = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof probe6);
  }
  if (options.gso) {
    // The kernel accepts UDP_SEGMENT as a socket option where it supports offload at all.
    int seg = 0;
    // A segment size of 0 sets no socket-wide segmentation, so this only tests for support. The
    // real size travels with each message in try_send.
    gso_.store(::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0);
  }
  if (options.gro) {
    int on = 1;
    gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
}

UdpPacketSocket::~UdpPacketSocket() = default;

std::shared_ptr<UdpPacketSocket> UdpPacketSocket::adopt(asio::ip::udp::socket socket,
                                                        Options options) {
  // The constructor is private, out of reach of make_shared. The object must be owned by a
  // shared_ptr because wait() calls shared_from_this().
  return std::shared_ptr<UdpPacketSocket>(new UdpPacketSocket(std::move(socket), options));
}

std::shared_ptr<UdpPacketSocket> UdpPacketSocket::adopt(asio::ip::udp::socket socket) {
  // Options left out here take their defaults: io_thread follows the environment and reuse_port is
  // false.
  return adopt(std::move(socket), Options{gso_allowed_by_env(), true});
}

std::expected<std::shared_ptr<UdpPacketSocket>, std::error_code> UdpPacketSocket::bind(
    const asio::any_io_executor& ex, const UdpEndpoint& local, Options options) {
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(local.protocol(), ec);
  if (ec) return std::unexpected(static_cast<std::error_code>(ec));
  (void)platform::close_on_exec(s.native_handle());
  // Dual stack has to be chosen before the bind. It is asked for only on the IPv6 wildcard
  // address; a specific IPv6 address keeps the system default. A refusal does not stop the bind,
  // which overwrites ec.
  if (local.address().is_v6() && local.address().is_unspecified()) {
    s.set_option(asio::ip::v6_only(false), ec);
  }
  if (options.reuse_port) {
    const int on = 1;
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      return std::unexpected(errno_code(errno));
    }
  }
  s.bind(local, ec);
  if (ec) return std::unexpected(static_cast<std::error_code>(ec));
  return adopt(std::move(s), options);
}

std::expected<std::shared_ptr<UdpPacketSocket>, std::error_code> UdpPacketSocket::bind(
    const asio::any_io_executor& ex, const UdpEndpoint& local) {
  return bind(ex, local, Options{gso_allowed_by_env(), true});
}

std::expected<std::size_t, std::error_code> UdpPacketSocket::try_send(
    const UdpEndpoint& to, std::span<const std::span<const std::uint8_t>> datagrams) {
  // Shared, so sends and receives may overlap. Holding it across the system calls keeps close()
  // from freeing a descriptor number that another open could reuse meanwhile.
  std::shared_lock lock(close_mutex_);
  if (closed_) return std::unexpected(errno_code(EBADF));
  if (datagrams.empty()) return std::size_t{0};

  sockaddr_storage dst{};
  socklen_t dstlen;
  // An IPv6 socket takes only IPv6 destinations, so an IPv4 peer is written in mapped form.
  if (v6_) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(dst);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(to.port());
    asio::ip::address_v6 a = to.address().is_v4()
                                 ? asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4())
                                 : to.address().to_v6();
    auto b = a.to_bytes();
    std::memcpy(&sin6.sin6_addr, b.data(), 16);
    sin6.sin6_scope_id = a.scope_id();
    dstlen = sizeof(sockaddr_in6);
  } else {
    // An IPv4 socket cannot reach an IPv6 peer; a mapped address counts as IPv6 here and is
    // refused as well.
    if (!to.address().is_v4()) return std::unexpected(errno_code(EAFNOSUPPORT));
    auto& sin = reinterpret_cast<sockaddr_in&>(dst);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(to.port());
    auto b = to.address().to_v4().to_bytes();
    std::memcpy(&sin.sin_addr, b.data(), 4);
    dstlen = sizeof(sockaddr_in);
  }

  // Read once, so that the batch limit and the grouping below agree even if another send turns
  // offload off meanwhile.
  const bool gso = gso_.load(std::memory_order_relaxed);
  const std::size_t total = std::min(datagrams.size(), kMaxMsgs * (gso ? kMaxGsoSegments : 1));
  std::array<mmsghdr, kMaxMsgs> msgs{};
  std::array<std::size_t, kMaxMsgs> counts{};
  // The I/O vectors are kept per thread and reused: a send costs no allocation. Nothing of them
  // is used past this call (the retry below returns what it gives).
  thread_local std::vector<iovec> iov_store;
  // Must grow before the pointer is taken: the messages point into this storage, and a later
  // resize would leave them dangling.
  if (iov_store.size() < total) iov_store.resize(total);
  iovec* const iov = iov_store.data();
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kMaxMsgs> ctl{};

  std::size_t nmsgs = 0;
  std::size_t i = 0;
  while (i < total && nmsgs < kMaxMsgs) {
    const std::size_t seg = datagrams[i].size();
    std::size_t j = i;
    // Segmentation cuts a message into pieces of seg bytes, so only the last piece may be shorter.
    // Sizes 1200, 1200, 800, 1200 give a run of three and then a run of one. At 1200 bytes a run
    // stops at 54 datagrams (64800 bytes), as a 55th would pass 65000.
    std::size_t bytes = 0;
    // A run: datagrams of size `seg`, the last of which may be shorter.
    while (j < total && (j == i || gso) && j - i < kMaxGsoSegments && bytes + datagrams[j].size() <= kMaxGsoBytes) {
      if (j > i && datagrams[j].size() > seg) break;
      iov[j].iov_base = const_cast<std::uint8_t*>(datagrams[j].data());
      iov[j].iov_len = datagrams[j].size();
      bytes += datagrams[j].size();
      const bool shorter = datagrams[j].size() < seg;
      ++j;
      if (shorter) break;
    }
    if (j == i) {  // a single datagram over the byte cap: send it alone
      iov[j].iov_base = const_cast<std::uint8_t*>(datagrams[j].data());
      iov[j].iov_len = datagrams[j].size();
      ++j;
    }
    auto& h = msgs[nmsgs].msg_hdr;
    h.msg_name = &dst;
    h.msg_namelen = dstlen;
    h.msg_iov = &iov[i];
    h.msg_iovlen = j - i;
    // A lone datagram carries no segment size, so it goes out the same way with or without
    // offload.
    if (j - i > 1) {
      h.msg_control = ctl[nmsgs].data();
      h.msg_controllen = ctl[nmsgs].size();
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg16 = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
    }
    counts[nmsgs] = j - i;
    ++nmsgs;
    i = j;
  }

  // sent_msgs counts messages and sent counts datagrams, the unit callers deal in. For runs of 54
  // and 10, one accepted message makes sent 54.
  std::size_t sent_msgs = 0;
  std::size_t sent = 0;
  while (sent_msgs < nmsgs) {
    int rv = ::sendmmsg(socket_.native_handle(), &msgs[sent_msgs],
                        static_cast<unsigned>(nmsgs - sent_msgs), MSG_DONTWAIT);
    if (rv < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if ((e == EIO || e == EINVAL) && counts[sent_msgs] > 1 && gso_.load()) {
        // The device cannot segment: send without offload from now on.
        gso_.store(false);
        // Report the part already sent; the remainder goes without offload on the caller's next
        // call.
        if (sent > 0) return sent;
        // The retry locks close_mutex_ again, and one thread must not lock a shared_mutex it
        // already holds. It cannot recurse further, since with gso_ false every message holds one
        // datagram.
        lock.unlock();
        return try_send(to, datagrams);
      }
      // These datagrams count as sent and the loop moves on, so one unreachable or oversized
      // datagram does not hold up those behind it.
      if (e == EMSGSIZE || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH ||
          e == EPERM) {
        // Lost on the way: an oversized probe, an ICMP error of an earlier datagram, a
        // firewall. QUIC's loss recovery deals with it.
        sent += counts[sent_msgs];
        ++sent_msgs;
        continue;
      }
      if (sent > 0) return sent;
      return std::unexpected(errno_code(e));
    }
    for (int k = 0; k < rv; ++k) sent += counts[sent_msgs + static_cast<std::size_t>(k)];
    sent_msgs += static_cast<std::size_t>(rv);
  }
  // Reached with nothing sent only when the first message met a full send buffer. A partial send
  // returns its count instead, and the caller still has the rest.
  if (sent == 0) return std::unexpected(std::make_error_code(std::errc::operation_would_block));
  return sent;
}

std::expected<std::size_t, std::error_code> UdpPacketSocket::try_receive(std::span<RecvSlot> slots) {
  std::shared_lock lock(close_mutex_);
  if (closed_) return std::unexpected(errno_code(EBADF));
  const std::size_t n = std::min(slots.size(), kMaxMsgs);
  if (n == 0) return std::size_t{0};
  std::array<mmsghdr, kMaxMsgs> msgs{};
  std::array<iovec, kMaxMsgs> iov{};
  std::array<sockaddr_storage, kMaxMsgs> names{};
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int)) * 2>, kMaxMsgs> ctl{};
  for (std::size_t k = 0; k < n; ++k) {
    iov[k].iov_base = slots[k].buffer.data();
    iov[k].iov_len = slots[k].buffer.size();
    auto& h = msgs[k].msg_hdr;
    h.msg_name = &names[k];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iov[k];
    h.msg_iovlen = 1;
    h.msg_control = ctl[k].data();
    h.msg_controllen = ctl[k].size();
  }
  int rv;
  do {
    rv = ::recvmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT,
                    nullptr);
  } while (rv < 0 && errno == EINTR);
  if (rv < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK)
      return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    // An ICMP error reported on the socket for an earlier send: not a receive failure.
    if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH)
      return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    return std::unexpected(errno_code(e));
  }
  for (int k = 0; k < rv; ++k) {
    auto& s = slots[static_cast<std::size_t>(k)];
    auto& h = msgs[static_cast<std::size_t>(k)].msg_hdr;
    s.len = msgs[static_cast<std::size_t>(k)].msg_len;
    // Without a UDP_GRO message the slot holds one datagram. With one, a len of 3000 and a
    // segment_size of 1200 mean datagrams of 1200, 1200 and 600 bytes back to back.
    s.segment_size = s.len;
    s.from = from_sockaddr(names[static_cast<std::size_t>(k)]);
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) s.segment_size = static_cast<std::size_t>(seg);
      }
    }
  }
  return static_cast<std::size_t>(rv);
}

asio::awaitable<std::error_code> UdpPacketSocket::wait(bool write) {
  namespace rd = runtime::detail;
  // Keeps the socket object alive until the wait completes, even if its other owners let go
  // meanwhile.
  auto self = shared_from_this();
  // The socket's own readiness wait: its completion goes straight to the waiting coroutine's
  // executor (the endpoint's strand), run in place when the strand is free, with no hand-off
  // through a queue of our own. close() cancels it (operation_aborted).
  // A named initiation: GCC 12 may destroy a temporary lambda of a co_await operand twice.
  auto initiation = [self, write](auto handler) {
    // Held until async_wait has returned, so close() comes either before the closed_ check or
    // after the wait is registered, where its cancel reaches it. Both take wait_mutex_ before
    // close_mutex_; the reverse order in one of them could deadlock.
    std::lock_guard lock(self->wait_mutex_);
    {
      std::shared_lock cl(self->close_mutex_);
      if (self->closed_) return rd::complete_now(std::move(handler), rd::aborted());
    }
    self->socket_.async_wait(write ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                             std::move(handler));
  };
  // as_tuple hands the error back as a value, so a cancelled wait returns operation_aborted
  // instead of throwing.
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                            void(boost::system::error_code)>(
      initiation, asio::as_tuple(asio::use_awaitable));
  co_return static_cast<std::error_code>(ec);
}

asio::awaitable<std::error_code> UdpPacketSocket::wait_writable() { return wait(true); }
asio::awaitable<std::error_code> UdpPacketSocket::wait_readable() { return wait(false); }

void UdpPacketSocket::close() {
  std::lock_guard wl(wait_mutex_);
  // Waits for running sends and receives to leave. Calls that come later see closed_ and fail with
  // EBADF, and a second close() does nothing.
  std::unique_lock lock(close_mutex_);
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.cancel(ec);
  socket_.close(ec);
}

}  // namespace nilvo::transport::quic
