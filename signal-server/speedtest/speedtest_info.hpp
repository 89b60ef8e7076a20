#pragma once
// GET /storage/speedtest-info: what the hub's speed-test service offers (its planes, the
// certificate pin, limits, its name and location) and how it sees the client. No sign-in.

#include "net/router.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace nilvo::signal_server {

// The reply body for a client seen at `client` (exactly 15 members in name order, or
// {"enabled":false} without any plane). Reads the NILVO_SPEEDTEST_* texts at every call.
nlohmann::ordered_json speedtest_info_body(const HubState& hub, const boost::asio::ip::address& client);

boost::asio::awaitable<net::Reply> speedtest_info_handler(HubHandle hub, net::RequestContext& ctx);

}  // namespace nilvo::signal_server
