#pragma once
// Contacts and pins under /api/tag:
//
//   GET    contacts                     {contacts: [{online, pinned, pubkey, since, state, tag,
//                                       verified}], ok}, in the tag service's order
//   POST   contacts/request|accept|decline {tag}   {ok, tag}
//   DELETE contacts/{tag}               {ok, tag}; DELETE on request, accept or decline removes the
//                                       contact of that name
//   GET    pins                         {ok, pins: [{firstSeen, lastVerified, pubkey, tag,
//                                       verified}]}, most recently verified first; "no-store"
//   DELETE pins/{tag}                   {ok}; a pins file that cannot be written back is 500
//
// A contact is `verified` only when this machine's pin of its tag is verified and pins the key
// the tag service reports now; an unreadable pins file lists every contact unpinned.

#include "webd/shell/routes.hpp"

namespace nilvo::webd {

void add_tag_contacts_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
