#pragma once
// The route table of the local web API: every page, asset and /api/ route of nilvod, in
// registration order, each naming the handler that serves it. The whole table lies behind the
// request guards (webd/guards.hpp), the router's 404 and 405 answers included.
//
// Handlers come from the modules that own them (the shell and settings here; transfers,
// machine tools, storage, cloud and tags with their own files): each adds its entries to a
// RouteHandlers map, and build_router registers every row whose handler is present. A row
// without one answers 404 like any unknown path.

#include "net/router.hpp"
#include "webd/state.hpp"

#include <array>
#include <map>
#include <memory>
#include <string_view>

namespace nilvo::webd {

struct RouteRow {
  net::http::verb method;
  std::string_view path;
  std::string_view handler;  // name of the operation that serves it
};

inline constexpr std::size_t kRouteCount = 112;
extern const std::array<RouteRow, kRouteCount> kRouteTable;

// How a handler takes its request body.
enum class BodyKind {
  None,       // GET routes
  Json,       // read by webd/json_body.hpp (at most 2 MiB; the guards answer before any of it is read)
  Unbounded,  // streamed without limit (the dropped-file upload)
};

struct RouteHandler {
  net::Handler handler;
  BodyKind body = BodyKind::None;
};

// Handler name (and, for a name that serves two methods, the method) -> handler.
using RouteHandlers = std::map<std::pair<std::string_view, net::http::verb>, RouteHandler>;

// The handlers of this module: pages, assets, catalogs, /api/csrf, /api/events, the settings,
// defaults, account and profile-reset routes.
void add_shell_handlers(RouteHandlers& handlers, std::shared_ptr<const WebdState> state);

// Registers every row of kRouteTable whose handler is in `handlers`, then the guards.
std::shared_ptr<const net::Router> build_router(std::shared_ptr<const WebdState> state, const RouteHandlers& handlers);

// The router of the running daemon: this module's handlers (and those of the modules that join
// it) over `state`.
std::shared_ptr<const net::Router> build_router(WebdState state);

}  // namespace nilvo::webd
