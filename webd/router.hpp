#pragma once
// The route table of the local web API over `WebdState`.
//
// Served now: GET "/" (the entry page; the embedded web interface takes its place) and GET
// "/api/defaults" (what a second daemon probes); every other path is 404 and a known path
// with another method 405, both from net::Router. The request guards (security headers,
// local-origin guard, token gate; webd/guards.hpp) wrap the whole table, those answers included.

#include "net/router.hpp"
#include "webd/state.hpp"

#include <memory>

namespace nilvo::webd {

// GET /api/defaults: {"signalUrl", "downloadDir", "version"}, Cache-Control no-store.
net::HttpResponse defaults_reply(const WebdState& state);

std::shared_ptr<const net::Router> build_router(WebdState state);

}  // namespace nilvo::webd
