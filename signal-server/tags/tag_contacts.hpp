#pragma once
// Contacts between tags, and the pushes to live sessions that the tag routes send.
//
//   GET    /tag/contacts            -> [{"online","pubkey","since","state","tag"}, ...]
//   POST   /tag/contacts/request    {"tag"} -> {}   (bucket "contact", 20 per minute)
//   POST   /tag/contacts/accept     {"tag"} -> {}
//   POST   /tag/contacts/decline    {"tag"} -> {}
//   DELETE /tag/contacts/{tag}              -> {}
//
// Two rows per pair, one per direction: "pending_out" / "pending_in", then "trusted" both ways.

#include "net/router.hpp"
#include "signal-server/hub_state.hpp"
#include "signal/tag_event.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace nilvo::signal_server {

// Writes `event` as one "tagEvent" message to each live session of `user_sub` subscribed to
// tag events; the count of sessions that took it.
boost::asio::awaitable<std::size_t> notify_tag_sessions(HubHandle hub, std::string user_sub, signal::TagEvent event);

// True when `user_sub` has a live session subscribed to tag events (ended ones are dropped).
boost::asio::awaitable<bool> user_has_live_session(HubHandle hub, std::string user_sub);

void mount_tag_contact_routes(net::Router& router, const HubHandle& hub);

}  // namespace nilvo::signal_server
