#pragma once
// The daemon's whole local API: the shell's rows and every family's (transfers, machine
// tools, storage, cloud, tags), over one shared state.

#include "webd/shell/routes.hpp"

#include <memory>

namespace nilvo::webd {

// Every row the daemon serves.
RouteSet daemon_routes(std::shared_ptr<const WebdState> state);

// The router of the running daemon: daemon_routes over `state`, behind the guards.
std::shared_ptr<const net::Router> build_router(WebdState state);

}  // namespace nilvo::webd
