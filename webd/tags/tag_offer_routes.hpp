#pragma once
// File offers between tags, under /api/tag:
//
//   GET  offers                  {incoming: [{createdAt, expiresAt, files, from, fromKey, id,
//                                isContact, totalBytes, verified}], ok, outgoing: [{expiresAt, id,
//                                staged, state, to, totalBytes}]}; `staged`: this daemon still
//                                holds the prepared files (false after a restart or an account
//                                change: such an offer cannot be served from here)
//   POST offers {to, paths}      walks the picked paths into a catalog (plan limit applied,
//                                hashing in the background), registers the offer and stages the
//                                catalog: {expiresAt, files, id, notices, ok, to, totalBytes}
//   POST offers/{id}/accept {alsoTrust, outDir}  accepts an incoming offer into a picked folder
//                                and starts receiving in the offer's room: {from, ok,
//                                senderOnline, transferId}
//   POST offers/{id}/decline     {ok}
//   POST offers/{id}/cancel      {ok}; the staged catalog is dropped whatever the service says
//
// An offer id from the browser is used as one path piece of the tag service's URL, whatever it
// holds. A received offer is reported complete only when every file of its catalog arrived
// whole; a sent one when a receiver took the whole catalog (polled every 2 s for 12 hours).

#include "agent/base/conn_config.hpp"
#include "agent/send/host_state.hpp"
#include "webd/shell/routes.hpp"
#include "tag/peer_table.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace nilvo::webd {

inline constexpr std::chrono::seconds kOfferPeerWait{600};
inline constexpr std::chrono::seconds kOfferWaitPoll{2};
inline constexpr std::chrono::hours kOfferWaitLimit{12};

// The connection options of every tag transfer: relay, no-fallback and force-TURN from the
// settings, TURN from the environment, 600 s for the peer.
agent::ConnConfig offer_session_options();

// POST offers/{id}/complete; a failure is the line "[tag] offer_complete failed: <text>".
boost::asio::awaitable<void> offer_complete(std::shared_ptr<const WebdState> state, std::string offer_id);

// The hosting of an accepted offer whose staged entry the inbox took out, whose tag peer it
// entered (`tag_peer`, held by the host loop until it ends) and whose catalog it registered
// under `transfer_id`: the host loop in `room` (its task entered in the session table) and the
// wait that reports the offer complete.
boost::asio::awaitable<void> host_staged_offer(const WebdState& state, std::string transfer_id, std::string offer_id,
                                               std::string room, agent::HostStatePtr host,
                                               tag::TagPeerTable::Registration tag_peer);
// A declined or canceled offer's staged entry goes.
void drop_staged_offer(const WebdState& state, const std::string& offer_id);

void add_tag_offer_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
