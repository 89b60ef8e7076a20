#pragma once
// The transfer control routes of the hosting side and the client sessions' controls (the
// download selection is the join route's, webd/transfers/join_route.hpp):
//   POST /api/host        start hosting the picked paths under a room code: {"transferId"}
//   POST /api/pause       {transferId}: one stop signal to a joined transfer; answered once the
//                         file it stopped writes no more (at most kPauseSettleLimit later)
//   POST /api/disconnect  {transferId}: end a transfer, hosted or joined (always 200)
// Refusals are plain text: the JSON reader's, 403 "missing or invalid CSRF token", and
// 400/403/404 as each route says.

#include "webd/shell/routes.hpp"
#include "webd/shell/state.hpp"

#include <chrono>
#include <memory>

namespace nilvo::webd {

// The longest a pause's answer waits for the file it stopped to write its last chunks and its
// resume journal; past it the answer goes all the same.
inline constexpr std::chrono::seconds kPauseSettleLimit{5};

void add_host_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
