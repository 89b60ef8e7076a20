/*
 * Builds a router that answers GET / with a fixed HTML page and GET /api/defaults with JSON read
 * from the daemon's state. One immutable WebdState is shared by the defaults handler and the
 * guards, which are installed after the routes. Both replies pass through no_store, so a client
 * does not keep an old copy.
 */
#include "webd/router.hpp"

#include "signal/message.hpp"
#include "webd/guards.hpp"

namespace nilvo::webd {

namespace http = net::http;

namespace {

net::HttpResponse no_store(net::HttpResponse reply) {
  reply.set(http::field::cache_control, "no-store");
  return reply;
}

net::HttpResponse entry_page() {
  auto reply = net::text_reply(http::status::ok,
                               "<!doctype html><html><head><meta charset=\"utf-8\"><title>nilvo</title></head>"
                               "<body><p>nilvod is running.</p></body></html>");
  // Set after text_reply, so this type replaces whatever that call put there.
  reply.set(http::field::content_type, "text/html; charset=utf-8");
  return no_store(std::move(reply));
}

}  // namespace

net::HttpResponse defaults_reply(const WebdState& state) {
  nlohmann::ordered_json body;
  body["signalUrl"] = state.signal_url;
  body["downloadDir"] = state.download_dir;
  body["version"] = signal::kAppVersion;
  return no_store(net::json_reply(http::status::ok, body));
}

std::shared_ptr<const net::Router> build_router(WebdState state) {
  // The handler's copy of this pointer keeps the state alive as long as the handler.
  auto shared = std::make_shared<const WebdState>(std::move(state));
  auto router = std::make_shared<net::Router>();
  router->route(http::verb::get, "/", [](net::RequestContext&) -> boost::asio::awaitable<net::Reply> {
    co_return entry_page();
  });
  router->route(http::verb::get, "/api/defaults",
                [shared](net::RequestContext&) -> boost::asio::awaitable<net::Reply> {
                  co_return defaults_reply(*shared);
                });
  install_guards(*router, shared);
  return router;
}

}  // namespace nilvo::webd
