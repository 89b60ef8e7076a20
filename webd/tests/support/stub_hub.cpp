/*
 * Serves fixed JSON bodies on a loopback port and records what the requests carried. The
 * constructor chooses between a routed server and a bare listener, then starts the runtime. The
 * handlers write the records on the runtime's threads while the getters read them from the
 * caller's.
 */
#include "stub_hub.hpp"

#include "net/http_reply.hpp"
#include "net/http_server.hpp"
#include "net/router.hpp"

namespace nilvo::webd::testing {

namespace asio = boost::asio;
namespace http = net::http;

StubHub::StubHub(Bodies bodies, bool hold) : rt_(runtime::Runtime::Options{.worker_threads = 2}) {
  asio::ip::tcp::acceptor listener(rt_.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = listener.local_endpoint().port();
  if (hold) {
    // Nothing calls accept on it: the kernel completes the connection, and the client then waits
    // for a reply.
    held_ = std::make_shared<asio::ip::tcp::acceptor>(std::move(listener));  // the backlog holds the dial
  } else {
    auto router = std::make_shared<net::Router>();
    for (const auto& [path, body] : bodies) {
      // `body` is copied into each handler, but the counters are reached through `this`, so the
      // object must outlive the running handlers.
      router->route(http::verb::get, path, [this, body](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
        ++requests_;
        {
          // Two worker threads can run handlers at once; the scope releases the lock before the
          // reply is built.
          std::lock_guard lock(mu_);
          authorization_ = std::string(ctx.request[http::field::authorization]);
          query_ = std::string(ctx.query);
        }
        auto reply = net::text_reply(http::status::ok, body);
        reply.set(http::field::content_type, "application/json");
        co_return reply;
      });
    }
    server_.emplace(rt_.spawn(net::serve_http(std::move(listener), router, net::HttpServerOptions{})));
  }
  rt_.start();
}

StubHub::~StubHub() {
  if (server_) server_->abort();
}

std::string StubHub::authorization() const {
  std::lock_guard lock(mu_);
  return authorization_;
}

std::string StubHub::query() const {
  std::lock_guard lock(mu_);
  return query_;
}

}  // namespace nilvo::webd::testing
