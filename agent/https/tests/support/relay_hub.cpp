#include "relay_hub.hpp"

#include "net/http_server.hpp"
#include "signal-server/rendezvous/relay_tcp.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace nilvo::agent::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

RelayHub::RelayHub() : rt_(runtime::Runtime::Options{2}) {
  signal_server::HubConfig config;
  config.relay_addr.reset();
  auto built = signal_server::hub_router(std::move(config), {}, rt_.executor());
  if (!built) throw std::runtime_error(built.error());
  router_ = std::move(*built);
  tcp::acceptor acceptor(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  rt_.spawn_detached(net::serve_http(std::move(acceptor), router_.router, signal_server::hub_server_options()));
  tcp::acceptor relay(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  relay_port_ = relay.local_endpoint().port();
  signal_server::RelayTcpLimits limits;
  limits.rate = 0.0;
  rt_.spawn_detached(signal_server::relay_tcp_accept(std::move(relay), limits));
  rt_.start();
}

RelayHub::~RelayHub() {
  rt_.stop();
  rt_.join();
}

std::string RelayHub::url() const { return fmt::format("ws://127.0.0.1:{}/ws", port_); }
std::string RelayHub::relay_address() const { return fmt::format("127.0.0.1:{}", relay_port_); }

}  // namespace nilvo::agent::testing
