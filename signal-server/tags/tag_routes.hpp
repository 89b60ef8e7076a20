#pragma once
// The hub's `/tag/` routes. Each runs the guard of tag_guard.hpp first.
//
//   GET /tag/profile-key   the account's profile key, made on its first request:
//                          200 {"gen":1,"key":"<64 lower-case hex digits>"}

#include "net/router.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace nilvo::signal_server {

boost::asio::awaitable<net::Reply> tag_profile_key_handler(HubHandle hub, net::RequestContext& ctx);

// Adds the tag routes to the hub's route table.
void mount_tag_routes(net::Router& router, const HubHandle& hub);

}  // namespace nilvo::signal_server
