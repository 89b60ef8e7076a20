#pragma once
// The tag inbox of the daemon: while the account's tag is usable, the daemon runs the live
// inbox (tag/live_inbox.hpp: the connection, its pauses, the generation it belongs to) and turns
// its reports into Tag frames for the pages on /api/events; it starts hosting an offer of this
// daemon's once its recipient accepts it and forgets one declined or cancelled.
//
//   failed      "[tag] inbox: <why>" when the run's first attempt fails (nothing for the
//               failures after it); inbox_up false; {"kind":"Tag","event":"inbox","up":false}
//   subscribed  inbox_up true, server_caps the hub's; {"event":"inbox","up":true,"caps":[..]};
//               every tag event forwarded (nothing printed)
//   lost        inbox_up false; {"event":"inbox","up":false}
//
// The task ends when TagStatus::inbox_generation moves past the value it started with or when
// it is aborted (stop_tag_inbox).
//
// An "offerAccepted" with a room for an offer in TagStatus::staged_offers takes the offer out,
// names a transfer (32 hex digits), stores the tag peer of the room for the SAS confirmation,
// registers the offer's catalog in the session table and hands the rest (the hosting task and
// its completion watch) to the offers module (webd/tags/tag_offer_routes.hpp, host_staged_offer); the
// forwarded event carries the transferId. "offerDeclined" and "offerCanceled" drop the staged
// offer. Replayed events are handled as live ones (a replayed acceptance of an offer already
// taken out starts nothing).

#include "agent/send/host_state.hpp"
#include "runtime/task.hpp"
#include "signal/tag_event.hpp"
#include "tag/live_inbox.hpp"
#include "tag/peer_table.hpp"
#include "webd/shell/events.hpp"
#include "webd/shell/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace nilvo::webd {

// An accepted offer of this daemon's, ready to be hosted in the room the tag service assigned.
struct AcceptedOffer {
  std::string transfer_id;
  std::string offer_id;
  std::string room;      // begins "t#"
  std::string peer_tag;  // the recipient
  agent::HostStatePtr host;
  tag::TagPeerTable::Registration tag_peer;  // the room's tag peer, entered; held while the room is hosted
};

// Starts the hosting task of `offer` (and registers it in the session table under its transfer
// id) together with the watch that reports the offer complete.
using OfferHosting = std::function<boost::asio::awaitable<void>(const WebdState&, AcceptedOffer)>;

struct TagInboxOptions {
  OfferHosting host_offer;      // none: the offers module's host_staged_offer
  tag::InboxConnector connect;  // none: signal::tag_inbox_connect
  std::chrono::milliseconds limits_wait = tag::kInboxLimitsWait;
};

// The page's form of a hub tag event: every member but the room.
WsTagEvent browser_tag_event(const signal::TagEvent& event);

// Acts on one event (the offer bookkeeping above) and returns the frame to publish.
boost::asio::awaitable<WsTagEvent> handle_tag_event(const WebdState& state, signal::TagEvent event,
                                                    const OfferHosting& host_offer);

boost::asio::awaitable<void> tag_inbox_task(WebdState state, std::string signal_url, std::uint64_t start_generation,
                                            TagInboxOptions options = {});

// Makes this inbox the one the tag sync loop starts (TagStatus::start_inbox), its tasks on `ex`.
void install_tag_inbox(const WebdState& state, boost::asio::any_io_executor ex, TagInboxOptions options = {});

}  // namespace nilvo::webd
