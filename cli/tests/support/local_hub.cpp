#include "cli/tests/support/local_hub.hpp"

#include "net/http_server.hpp"

#include <stdexcept>

namespace nilvo::cli::test_support {

namespace asio = boost::asio;

LocalHub::LocalHub() : rt_(runtime::Runtime::Options{2}) {
  signal_server::HubConfig config;
  config.relay_addr.reset();
  auto built = signal_server::hub_router(std::move(config), {}, rt_.executor());
  if (!built) throw std::runtime_error(built.error());
  router_ = std::move(*built);
  asio::ip::tcp::acceptor acceptor(rt_.context(), {asio::ip::make_address("127.0.0.1"), 0});
  port_ = acceptor.local_endpoint().port();
  rt_.spawn_detached(net::serve_http(std::move(acceptor), router_.router, signal_server::hub_server_options()));
  rt_.start();
}

LocalHub::~LocalHub() {
  rt_.stop();
  rt_.join();
}

std::string LocalHub::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

}  // namespace nilvo::cli::test_support
