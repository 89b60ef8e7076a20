/*
 * Creates endpoints and forwards their calls to one or several EndpointImpl objects. create makes
 * a single one, bind_udp_spread one for each socket, with the first doing the accepting. Copies of
 * an Endpoint share an EndpointHandle, which counts as one handle on every member until the last
 * copy goes. Calls such as connect and accept go to the first member, while close, wait_idle and
 * set_server_config go round them all.
 */
#include "transport/quic/endpoint.hpp"

#include "transport/quic/endpoint_impl.hpp"
#include "transport/quic/udp_socket.hpp"

namespace nilvo::transport::quic {

namespace detail {

struct EndpointHandle {
  // `all`: the endpoint and the other members of its group (the first is the one that accepts).
  explicit EndpointHandle(std::vector<std::shared_ptr<EndpointImpl>> all) : impl(all.front()), members(std::move(all)) {
    for (auto& m : members) m->add_handle();
  }
  ~EndpointHandle() {
    for (auto& m : members) m->release_handle();
  }
  EndpointHandle(const EndpointHandle&) = delete;
  EndpointHandle& operator=(const EndpointHandle&) = delete;
  // Declared before members because initialisation follows this order: impl copies the front of
  // `all` before members moves it away.
  std::shared_ptr<EndpointImpl> impl;
  std::vector<std::shared_ptr<EndpointImpl>> members;
};

}  // namespace detail

Endpoint Endpoint::create(std::shared_ptr<PacketSocket> socket, std::optional<ServerConfig> server) {
  auto impl = std::make_shared<detail::EndpointImpl>(std::move(socket), std::move(server));
  Endpoint ep;
  // The handle is counted before start, since an endpoint with no handles refuses incoming
  // connections.
  ep.handle_ = std::make_shared<detail::EndpointHandle>(std::vector{impl});
  impl->start();
  return ep;
}

std::expected<Endpoint, std::string> Endpoint::bind_udp_spread(const asio::any_io_executor& ex,
                                                               const UdpEndpoint& local, ServerConfig server,
                                                               std::size_t sockets) {
  const UdpPacketSocket::Options options{gso_allowed_by_env() && server.transport.gso, true,
                                         io_thread_allowed_by_env(), sockets > 1};
  auto first = UdpPacketSocket::bind(ex, local, options);
  if (!first) return std::unexpected(first.error().message());
  std::vector<std::shared_ptr<PacketSocket>> socks{*first};
  // With port 0 in `local` the system picks a port, say 40000, and the other sockets must join
  // that one instead of each getting their own.
  const UdpEndpoint bound = (*first)->local_endpoint();
  while (socks.size() < sockets) {
    auto more = UdpPacketSocket::bind(ex, bound, options);
    // A failure here is no error: asking for 4 sockets and getting 2 gives a group of two.
    if (!more) break;
    socks.push_back(std::move(*more));
  }
  std::vector<std::shared_ptr<detail::EndpointImpl>> impls;
  std::vector<std::weak_ptr<detail::EndpointImpl>> weak;
  // One count of handshakes and one Retry key for every socket of the address.
  auto gate = std::make_shared<detail::HandshakeGate>(server.handshakes);
  for (auto& s : socks) {
    impls.push_back(std::make_shared<detail::EndpointImpl>(std::move(s), server, gate));
    // Weak references keep the members from owning one another in a cycle that would never be
    // freed.
    weak.push_back(impls.back());
  }
  if (impls.size() > 1) {
    for (auto& i : impls) i->join_group(weak, impls.front());
  }
  Endpoint ep;
  ep.handle_ = std::make_shared<detail::EndpointHandle>(impls);
  for (auto& i : impls) i->start();
  return ep;
}

std::expected<Endpoint, std::string> Endpoint::bind_udp(const asio::any_io_executor& ex,
                                                        const UdpEndpoint& local,
                                                        std::optional<ServerConfig> server) {
  // Without a server configuration the environment alone decides on offload.
  bool gso = gso_allowed_by_env();
  if (server) gso = gso && server->transport.gso;
  auto sock = UdpPacketSocket::bind(ex, local, UdpPacketSocket::Options{gso, true});
  if (!sock) return std::unexpected(sock.error().message());
  return create(std::move(*sock), std::move(server));
}

// The impl returns a connection whose handshake has only begun; the wait below makes it an
// established one.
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

// Packets may arrive on any member's socket, and each member looks at its own configuration to
// decide whether to start a connection.
void Endpoint::set_server_config(std::optional<ServerConfig> server) const {
  for (auto& m : handle_->members) m->set_server(server);
}

void Endpoint::close() const {
  for (auto& m : handle_->members) m->close();
}

asio::awaitable<void> Endpoint::wait_idle() const {
  for (auto& m : handle_->members) {
    auto waiting = m->wait_idle();
    co_await std::move(waiting);
  }
}

UdpEndpoint Endpoint::local_endpoint() const { return handle_->impl->local_endpoint(); }

// Members of a group share one HandshakeGate, so the first answers for all; a sum would count each
// handshake several times.
HandshakeStats Endpoint::handshake_stats() const { return handle_->impl->handshake_stats(); }

// Each member has its own connections, so here a sum is needed. The members are asked in turn, not
// at one instant.
std::size_t Endpoint::connection_count() const {
  std::size_t n = 0;
  for (auto& m : handle_->members) n += m->connection_count();
  return n;
}

}  // namespace nilvo::transport::quic
