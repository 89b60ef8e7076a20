#pragma once
// A QUIC endpoint: one packet socket carrying any number of connections, as client (connect)
// and, with a server configuration, as server (accept).
//
// Endpoint is a cheap, copyable handle. The endpoint lives while a handle or one of its
// connections lives; when the last handle goes, connections not yet accepted are refused and
// the socket closes once the remaining connections have ended. close() ends everything at once.
//
// Incoming packets are routed by destination connection ID; unknown short-header packets get a
// stateless reset, unknown versions a version negotiation (when serving). A serving endpoint
// keeps the handshakes in progress within ServerConfig::handshakes: it answers Initials with a
// Retry when busy and starts no handshake beyond its caps.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "transport/quic/config.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/handshake_gate.hpp"
#include "transport/quic/packet_socket.hpp"

namespace nilvo::transport::quic {

namespace detail {
class EndpointImpl;
struct EndpointHandle;
}  // namespace detail

class Endpoint {
 public:
  Endpoint() = default;
  explicit operator bool() const { return handle_ != nullptr; }

  // An endpoint on `socket`; it serves incoming connections when `server` is given.
  static Endpoint create(std::shared_ptr<PacketSocket> socket,
                         std::optional<ServerConfig> server = std::nullopt);
  // A UDP endpoint bound at `local` (segmentation offload as NILVO_NO_GSO says).
  static std::expected<Endpoint, std::string> bind_udp(const asio::any_io_executor& ex,
                                                      const UdpEndpoint& local,
                                                      std::optional<ServerConfig> server = std::nullopt);
  // A serving endpoint on `sockets` UDP sockets that share the address and port (SO_REUSEPORT),
  // each on its own engine I/O thread, for a server that many peers meet at once: one handle,
  // one accept queue, connections spread over the threads by the peers' addresses. A peer whose
  // address changes keeps its connection (its packets are handed to the socket that serves it).
  // Fewer sockets when the system gives no more; at least the first.
  static std::expected<Endpoint, std::string> bind_udp_spread(const asio::any_io_executor& ex,
                                                             const UdpEndpoint& local, ServerConfig server,
                                                             std::size_t sockets);

  // Connects and waits until the handshake is confirmed (both certificates checked). The
  // error is the connection's close text, e.g. the pin mismatch text or "timed out".
  asio::awaitable<std::expected<Connection, std::string>> connect(const UdpEndpoint& remote,
                                                                  const ClientConfig& config) const;
  // The next established incoming connection (the next one made, before its handshake, under
  // ServerConfig::accept_before_handshake); "endpoint closed" once it cannot serve.
  asio::awaitable<std::expected<Connection, std::string>> accept() const;
  // Starts or stops serving.
  void set_server_config(std::optional<ServerConfig> server) const;

  void close() const;
  // Waits until every connection of the endpoint has ended, closing periods included, so that
  // a close just made has reached the peer before the program goes on (or exits).
  asio::awaitable<void> wait_idle() const;
  UdpEndpoint local_endpoint() const;
  std::size_t connection_count() const;
  // Handshakes in progress and what the handshake limits did (config.hpp), over the whole
  // endpoint; zero when it never served.
  HandshakeStats handshake_stats() const;

 private:
  std::shared_ptr<detail::EndpointHandle> handle_;
};

}  // namespace nilvo::transport::quic
