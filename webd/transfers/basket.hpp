#pragma once
// The host basket of a hosted transfer on the local web API. The basket is the engine's
// agent::HostState, entered in the session table's host map by the host route:
//
//   POST /api/host/files  {transferId}         {"files":[{hashEtaMs,hashing,id,index,name,relPath,size}]}
//   POST /api/host/remove {transferId, id}     200 empty, whether or not the id was there
//   POST /api/host/clear  {transferId}         200 empty; every receiver gets the (empty) catalog
//   POST /api/host/add    {transferId, paths}  {"ok":true,"skipped":[notices]}; every path must
//                         be picked (403 "refusing to host a path not chosen via the file picker: "
//                         + the path) before the basket is looked up; hashing goes on after the reply
//
// Each route reads its body, then checks the CSRF header (403 "missing or invalid CSRF token"),
// then looks the basket up (404 "no such host session").

#include "agent/send/host_state.hpp"
#include "webd/shell/routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::webd {

inline constexpr std::string_view kNoHostSessionText = "no such host session";
inline constexpr std::string_view kUnpickedHostText = "refusing to host a path not chosen via the file picker: ";

// The basket under `transfer_id` (exact bytes) in the session table's host catalogs, taken under
// its lock only for the lookup; null when none.
boost::asio::awaitable<agent::HostStatePtr> lookup_host_state(std::shared_ptr<LiveSessions> live, std::string transfer_id);

// The listing reply of `host`: one row per file in basket order.
nlohmann::ordered_json host_files_json(agent::HostState& host);

void add_basket_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
