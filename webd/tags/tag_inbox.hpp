#pragma once
// The tag inbox: while the account's tag is usable, the daemon holds a second connection to the
// hub, subscribed to the account's tag events ("tagSub"), and forwards every event to the
// pages on /api/events as a Tag frame; it starts hosting an offer of this daemon's once its
// recipient accepts it and forgets one declined or cancelled.
//
//   connect (signal::tag_inbox_connect: dial, the hub's limits within 10 s, the "tag"
//   capability, the subscription)
//     failed      "[tag] inbox: <why>" for the first failure of a run only; inbox_up false;
//                 {"kind":"Tag","event":"inbox","up":false}; pause; again
//     subscribed  inbox_up true, server_caps the hub's; {"event":"inbox","up":true,"caps":[..]};
//                 every tag event forwarded until the connection ends (nothing printed),
//                 then as a failure
//   pauses: 1, 2, 5, 15, 30, 30, ... s (back to 1 s after a subscription)
//
// The task ends when TagStatus::inbox_generation moves past the value it started with (checked
// before each attempt and on each event, which is then dropped) or when it is aborted
// (stop_tag_inbox). A message the hub sends twice (live and again in a replayed backlog) is
// forwarded once.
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
#include "signal/tag_inbox.hpp"
#include "tag/peer_table.hpp"
#include "webd/shell/events.hpp"
#include "webd/shell/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <string>
#include <unordered_set>

namespace nilvo::webd {

inline constexpr std::array<std::chrono::seconds, 5> kInboxBackoff{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15),
    std::chrono::seconds(30)};
inline constexpr std::chrono::seconds kInboxLimitsWait{10};
// How many forwarded message ids the inbox remembers to drop a second copy.
inline constexpr std::size_t kInboxSeenMessages = 4096;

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

// Opens one subscribed inbox connection (signal::tag_inbox_connect; tests put a fake here).
using InboxConnector = std::function<boost::asio::awaitable<std::expected<signal::TagInbox, std::string>>(
    std::string signal_url, std::chrono::milliseconds limits_wait)>;

struct TagInboxOptions {
  OfferHosting host_offer;  // none: the offers module's host_staged_offer
  InboxConnector connect;   // none: signal::tag_inbox_connect
  std::chrono::milliseconds limits_wait = kInboxLimitsWait;
};

// The page's form of a hub tag event: every member but the room.
WsTagEvent browser_tag_event(const signal::TagEvent& event);

// The message ids the inbox has forwarded, the newest kInboxSeenMessages.
class SeenMessages {
 public:
  // True the first time `id` is offered.
  bool first(const std::string& id);

 private:
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;
};

// Acts on one event (the offer bookkeeping above) and returns the frame to publish.
boost::asio::awaitable<WsTagEvent> handle_tag_event(const WebdState& state, signal::TagEvent event,
                                                    const OfferHosting& host_offer);

boost::asio::awaitable<void> tag_inbox_task(WebdState state, std::string signal_url, std::uint64_t start_generation,
                                            TagInboxOptions options = {});

// Makes this inbox the one the tag sync loop starts (TagStatus::start_inbox), its tasks on `ex`.
void install_tag_inbox(const WebdState& state, boost::asio::any_io_executor ex, TagInboxOptions options = {});

}  // namespace nilvo::webd
