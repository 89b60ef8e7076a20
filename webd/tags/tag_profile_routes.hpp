#pragma once
// The account's own tag and the directory, under /api/tag:
//
//   GET  me               the cached TagStatus and the local tag_enabled setting (never calls
//                         the tag service); "no-store"
//   GET  suggest?base=    free names: {ok, suggestions}
//   GET  check?tag=       the tag's rule check, then the service: {available, ok, suggestions, tag}
//   GET  resolve/{tag}    the tag's key and this machine's pin: {ok, pinned, pubkey, tag, verified}
//                         (`verified` only when the pin is verified and pins the key the service
//                         reports now)
//   POST claim {tag}      claims the tag with the identity key: {enabled, ok, tag}
//   POST settings {enabled}  local half (gui_settings.json tag_enabled) then the service's:
//                         {enabled, localEnabled, ok}; switching off stops the inbox first
//   POST key              publishes the identity key again: {ok}
//
// A claim or key request whose identity seed cannot be had answers 400 "identity key: <why>"
// without calling the tag service.

#include "webd/shell/routes.hpp"

namespace nilvo::webd {

void add_tag_profile_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
