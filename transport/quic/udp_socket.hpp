#pragma once
// The real UDP socket under QUIC endpoints (Linux).
//
// - Sends batch datagrams of one destination with sendmmsg; runs of equal-sized datagrams go out
//   as one segmentation-offload message (UDP_SEGMENT) unless offload is off (NILVO_NO_GSO, or the
//   kernel refused it once).
// - Receives with recvmmsg and, where the kernel offers it, receive offload (UDP_GRO).
// - Buffers: 16 MiB each way as far as the kernel allows (privileged processes go past
//   net.core.rmem_max/wmem_max); a set NILVO_UDP_SNDBUF leaves the send buffer to its reader.
// - Path-MTU probes need the don't-fragment bit: IP(V6)_MTU_DISCOVER is set to PROBE.
// - IPv4-mapped IPv6 addresses of a dual-stack socket are shown to the engine as IPv4.
// - The socket (and with it the endpoint's receive loop, senders and timers) moves to one of the
//   engine's own I/O threads (io_thread.hpp) unless NILVO_QUIC_IO_THREAD=0.

#include "transport/quic/packet_socket.hpp"

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "runtime/waiter.hpp"
#include "transport/quic/io_thread.hpp"
#include "transport/settings.hpp"

namespace nilvo::transport::quic {

class UdpPacketSocket final : public PacketSocket,
                              public std::enable_shared_from_this<UdpPacketSocket> {
 public:
  struct Options {
    bool gso = true;  // segmentation offload on send
    bool gro = true;  // receive offload
    // The endpoint on this socket runs on one of the engine's own I/O threads (io_thread.hpp)
    // rather than on the executor the socket was made with.
    bool io_thread = io_thread_allowed_by_env();
    // SO_REUSEPORT before the bind: further sockets of this user may bind the same address and
    // port, and the kernel spreads incoming flows over them by address and port.
    bool reuse_port = false;
  };

  // Takes a bound socket (any executor; moved to an engine I/O thread when the options say so).
  // Sets non-blocking mode and the socket options above.
  static std::shared_ptr<UdpPacketSocket> adopt(asio::ip::udp::socket socket, Options options);
  static std::shared_ptr<UdpPacketSocket> adopt(asio::ip::udp::socket socket);
  // Binds a new socket at `local` (port 0: any free port).
  static std::expected<std::shared_ptr<UdpPacketSocket>, std::error_code> bind(
      const asio::any_io_executor& ex, const UdpEndpoint& local);
  static std::expected<std::shared_ptr<UdpPacketSocket>, std::error_code> bind(
      const asio::any_io_executor& ex, const UdpEndpoint& local, Options options);

  ~UdpPacketSocket() override;

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  UdpEndpoint local_endpoint() const override { return local_; }
  std::size_t max_datagram_size() const override { return 65507; }
  std::size_t max_send_batch() const override { return 64; }
  // For a loopback peer (127.0.0.0/8, ::1): the kernel's route MTU towards it less the IP and
  // UDP headers, at most max_datagram_size(); none for any other peer or when the kernel does
  // not say.
  std::optional<std::size_t> known_path_payload(const UdpEndpoint& peer) const override;

  std::expected<std::size_t, std::error_code> try_send(
      const UdpEndpoint& to, std::span<const std::span<const std::uint8_t>> datagrams) override;
  asio::awaitable<std::error_code> wait_writable() override;
  std::expected<std::size_t, std::error_code> try_receive(std::span<RecvSlot> slots) override;
  // recvmmsg stops short only at an empty queue, and the readiness wait re-arms the socket's
  // registration, which reports data already there.
  bool short_receive_drains() const override { return true; }
  asio::awaitable<std::error_code> wait_readable() override;
  void close() override;

  bool gso_enabled() const { return gso_.load(std::memory_order_relaxed); }
  bool gro_enabled() const { return gro_; }
  int native_handle() { return socket_.native_handle(); }

 private:
  explicit UdpPacketSocket(asio::ip::udp::socket socket, Options options);
  asio::awaitable<std::error_code> wait(bool write);

  asio::ip::udp::socket socket_;
  UdpEndpoint local_;
  bool v6_ = false;
  std::atomic<bool> gso_{false};
  bool gro_ = false;
  std::shared_mutex close_mutex_;  // shared by send/receive calls, exclusive by close
  bool closed_ = false;

  std::mutex wait_mutex_;  // serialises starting readiness waits against close
};

// NILVO_NO_GSO's rule (null = unset): offload stays on when unset, not UTF-8, empty, all white
// space or exactly "0" after trimming; any other value turns it off. The switch is
// gso_allowed_by_env() (transport/settings.hpp), read at every call.
bool parse_no_gso(const char* value);  // true when the value turns offload off

// The loopback test of known_path_payload: 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_peer(const asio::ip::address& address);

}  // namespace nilvo::transport::quic
