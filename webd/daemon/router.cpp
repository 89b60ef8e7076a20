/*
 * Gathers the rows of the shell and of the families into one RouteSet and turns it into the router
 * webd_run serves, over a single WebdState.
 */
#include "webd/daemon/router.hpp"

#include "webd/cloud/cloud_routes.hpp"
#include "webd/machine/bench_routes.hpp"
#include "webd/machine/firewall_routes.hpp"
#include "webd/machine/machine_routes.hpp"
#include "webd/machine/peer_speedtest_routes.hpp"
#include "webd/machine/speedtest_routes.hpp"
#include "webd/storage/storage_routes.hpp"
#include "webd/tags/chat_prefs_routes.hpp"
#include "webd/tags/tag_chat.hpp"
#include "webd/tags/tag_frame.hpp"
#include "webd/transfers/basket.hpp"
#include "webd/transfers/drop_upload.hpp"
#include "webd/transfers/host_routes.hpp"
#include "webd/transfers/join_route.hpp"
#include "webd/transfers/picker.hpp"
#include "webd/transfers/sas_confirm.hpp"

namespace nilvo::webd {

RouteSet daemon_routes(std::shared_ptr<const WebdState> state) {
  RouteSet routes;
  // These calls fill the same set and get the same state, so what one family changes behind a
  // handle such as picked_dirs shows to the others.
  add_shell_routes(routes, state);
  add_machine_routes(routes, state);
  add_speedtest_routes(routes, state);
  add_bench_routes(routes, state);
  add_firewall_routes(routes, state);
  add_sas_routes(routes, state);
  add_peer_speedtest_routes(routes, state);
  add_join_routes(routes, state);
  add_host_routes(routes, state);
  add_picker_routes(routes, state);
  add_basket_routes(routes, state);
  add_drop_upload_routes(routes, state);
  add_storage_routes(routes, state);
  add_tag_routes(routes, state);
  add_tag_chat_routes(routes, state);
  add_chat_prefs_routes(routes, state);
  add_cloud_routes(routes, state);
  return routes;
}

std::shared_ptr<const net::Router> build_router(WebdState state) {
  // Const from here on: plain fields such as the port must be set before the call, as webd_run
  // does. A copy taken earlier, like the tag sync loop's, still shares the handles.
  auto shared = std::make_shared<const WebdState>(std::move(state));
  // Calls the two-argument overload, not itself, with the very object the rows were built over.
  return build_router(shared, daemon_routes(shared));
}

}  // namespace nilvo::webd
