#pragma once
// The rows of the local web API: each row is a method, a path and the handler that serves it,
// added together by the room that owns the route (the shell's pages, assets, catalogs, events,
// settings and account routes here; transfers, machine tools, storage, cloud and tags in their
// own rooms). The daemon (webd/daemon/router.hpp) gathers every room's rows; the whole set lies
// behind the request guards (webd/shell/guards.hpp), the router's 404 and 405 answers included.
// A row cannot exist without its handler, and a second row for one method and path is refused
// where it is added, so no route of the table answers 404 by omission.

#include "net/router.hpp"
#include "webd/shell/state.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::webd {

// How a handler takes its request body.
enum class BodyKind {
  None,       // GET routes
  Json,       // read by webd/shell/json_body.hpp (at most 2 MiB; the guards answer before any of it is read)
  Unbounded,  // streamed without limit (the dropped-file upload)
};

struct RouteHandler {
  net::Handler handler;
  BodyKind body = BodyKind::None;
};

struct Route {
  net::http::verb method;
  std::string path;
  RouteHandler handler;
};

// The rows in the order they were added.
class RouteSet {
 public:
  // Adds one row. A second row for the same method and path, or a row without a handler, is
  // a fault of the caller: std::logic_error.
  void add(net::http::verb method, std::string_view path, RouteHandler handler);
  const std::vector<Route>& rows() const { return rows_; }

 private:
  std::vector<Route> rows_;
};

// The shell's rows: pages, assets, catalogs, /api/csrf, /api/events, the settings, defaults,
// account and profile-reset routes.
void add_shell_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

// Registers every row of `routes`, then the guards.
std::shared_ptr<const net::Router> build_router(std::shared_ptr<const WebdState> state, const RouteSet& routes);

}  // namespace nilvo::webd
