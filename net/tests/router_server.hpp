#pragma once
// Test helper: our HTTP server serving a router on 127.0.0.1 (a free port), on a runtime of two
// threads of its own (one on a virtual clock), from construction until destruction.

#include "net/http_server.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

namespace nilvo::test {

class RouterServer {
 public:
  RouterServer(std::shared_ptr<const net::Router> router, net::HttpServerOptions opts,
               std::shared_ptr<runtime::Clock> clock = nullptr)
      : rt_(runtime::Runtime::Options{2}, std::move(clock)) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(rt_.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    rt_.spawn_detached(net::serve_http(std::move(acceptor), std::move(router), std::move(opts)));
    rt_.start();
  }
  ~RouterServer() {
    rt_.stop();
    rt_.join();
  }
  RouterServer(const RouterServer&) = delete;
  RouterServer& operator=(const RouterServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  runtime::Runtime rt_;
  std::uint16_t port_ = 0;
};

}  // namespace nilvo::test
