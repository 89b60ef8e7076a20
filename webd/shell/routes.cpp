/*
 * Collects the shell's routes and turns a finished RouteSet into a router. add_shell_routes and
 * the settings and account groups fill the set; build_router then registers each row and installs
 * the guards last. Handlers that need the daemon's state capture the shared pointer, which keeps
 * it alive as long as they exist.
 */
#include "webd/shell/routes.hpp"

#include "webd/shell/account_routes.hpp"
#include "webd/shell/assets.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/events_stream.hpp"
#include "webd/shell/guards.hpp"
#include "webd/shell/settings_routes.hpp"

#include <limits>
#include <stdexcept>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

// Adapts a function that needs nothing from the request; `make` runs anew for each one. The
// coroutine reads `make` from the lambda object, so the stored handler must outlive a running
// request.
template <class Make>
net::Handler plain(Make make) {
  return [make](net::RequestContext&) -> asio::awaitable<net::Reply> { co_return make(); };
}

}  // namespace

void add_shell_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto get = http::verb::get;
  const auto page = plain([state] { return index_page(state->csrf_token); });
  routes.add(get, "/", {page});
  routes.add(get, "/index.html", {page});
  routes.add(get, "/app.js", {plain([] { return app_js_asset(); })});
  routes.add(get, "/style.css", {plain([] { return style_css_asset(); })});
  routes.add(get, "/nilvo-icon.png", {plain([] { return icon_asset(); })});
  routes.add(get, "/locales/{code}", {[](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
    co_return locale_catalog(ctx.params["code"]);
  }});
  routes.add(get, "/api/csrf", {plain([state] { return csrf_token_handler(state->csrf_token); })});
  routes.add(get, "/api/events", {[state](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
    auto handling = events_handler(*state, ctx);
    co_return co_await std::move(handling);
  }});
  add_settings_routes(routes, state);
  add_account_routes(routes, state);
}

void RouteSet::add(net::http::verb method, std::string_view path, RouteHandler handler) {
  // Paths are compared as written, placeholders included. Both checks come before the append, so a
  // throw leaves the set unchanged.
  for (const auto& row : rows_) {
    if (row.method == method && row.path == path) {
      throw std::logic_error("webd: route " + std::string(net::http::to_string(method)) + " " + std::string(path) +
                             " added twice");
    }
  }
  if (!handler.handler) {
    throw std::logic_error("webd: route " + std::string(net::http::to_string(method)) + " " + std::string(path) +
                           " has no handler");
  }
  rows_.push_back(Route{method, std::string(path), std::move(handler)});
}

std::shared_ptr<const net::Router> build_router(std::shared_ptr<const WebdState> state, const RouteSet& routes) {
  auto router = std::make_shared<net::Router>();
  for (const auto& row : routes.rows()) {
    const auto& [handler, body] = row.handler;
    // Json and Unbounded rows are registered the same way here; the difference between them lies
    // in how the handler reads the body.
    if (body == BodyKind::None) {
      router->route(row.method, row.path, handler);
    } else {
      // The JSON reader enforces its own limit after the guards; the server's is lifted.
      router->route_streamed(row.method, row.path, handler, std::numeric_limits<std::uint64_t>::max());
    }
  }
  install_guards(*router, std::move(state));
  return router;
}

}  // namespace nilvo::webd
