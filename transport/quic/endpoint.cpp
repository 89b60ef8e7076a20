#include "transport/quic/endpoint.hpp"

#include "transport/quic/endpoint_impl.hpp"
#include "transport/quic/udp_socket.hpp"

namespace nilvo::transport::quic {

namespace detail {

struct EndpointHandle {
  explicit EndpointHandle(std::shared_ptr<EndpointImpl> i) : impl(std::move(i)) { impl->add_handle(); }
  ~EndpointHandle() { impl->release_handle(); }
  EndpointHandle(const EndpointHandle&) = delete;
  EndpointHandle& operator=(const EndpointHandle&) = delete;
  std::shared_ptr<EndpointImpl> impl;
};

}  // namespace detail

Endpoint Endpoint::create(std::shared_ptr<PacketSocket> socket, std::optional<ServerConfig> server) {
  auto impl = std::make_shared<detail::EndpointImpl>(std::move(socket), std::move(server));
  Endpoint ep;
  ep.handle_ = std::make_shared<detail::EndpointHandle>(impl);
  impl->start();
  return ep;
}

std::expected<Endpoint, std::string> Endpoint::bind_udp(const asio::any_io_executor& ex,
                                                        const UdpEndpoint& local,
                                                        std::optional<ServerConfig> server) {
  bool gso = gso_allowed_by_env();
  if (server) gso = gso && server->transport.gso;
  auto sock = UdpPacketSocket::bind(ex, local, UdpPacketSocket::Options{gso, true});
  if (!sock) return std::unexpected(sock.error().message());
  return create(std::move(*sock), std::move(server));
}

asio::awaitable<std::expected<Connection, std::string>> Endpoint::connect(
    const UdpEndpoint& remote, const ClientConfig& config) const {
  auto impl = co_await handle_->impl->connect(remote, config);
  if (!impl) co_return std::unexpected(std::move(impl.error()));
  // The handle closes the connection if this wait is abandoned.
  Connection conn(*impl);
  auto est = co_await (*impl)->wait_established();
  if (!est) co_return std::unexpected(est.error().text());
  co_return conn;
}

asio::awaitable<std::expected<Connection, std::string>> Endpoint::accept() const {
  auto impl = co_await handle_->impl->accept();
  if (!impl) co_return std::unexpected(std::move(impl.error()));
  co_return Connection(*impl);
}

void Endpoint::set_server_config(std::optional<ServerConfig> server) const {
  handle_->impl->set_server(std::move(server));
}

void Endpoint::close() const { handle_->impl->close(); }

asio::awaitable<void> Endpoint::wait_idle() const { co_await handle_->impl->wait_idle(); }

UdpEndpoint Endpoint::local_endpoint() const { return handle_->impl->local_endpoint(); }

std::size_t Endpoint::connection_count() const { return handle_->impl->connection_count(); }

}  // namespace nilvo::transport::quic
