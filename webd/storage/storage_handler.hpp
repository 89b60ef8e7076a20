#pragma once
// What the storage routes share: the blocking step (webd/shell/blocking_step.hpp) and the frame of
// their POST routes (webd/shell/post_route.hpp).

#include "webd/shell/post_route.hpp"
#include "webd/shell/blocking_step.hpp"
#include "webd/shell/routes.hpp"

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include <memory>

namespace nilvo::webd {

void add_storage_profile_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);
void add_storage_browse_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);
void add_storage_drive_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
