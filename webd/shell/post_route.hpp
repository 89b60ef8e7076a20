#pragma once
// The frames of routes bound to a named handler, shared by the route groups. A POST route with a
// typed JSON body: the body read first (its refusal is the reply: webd/shell/json_body.hpp), then
// the CSRF header (403 "missing or invalid CSRF token"), then the handler on the parsed request.

#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/shell/routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace nilvo::webd {

// `work(std::shared_ptr<const WebdState>, Req)` -> awaitable<net::Reply>, behind the body
// reader and the CSRF check.
template <class Req, class Work>
RouteHandler json_post_route(std::shared_ptr<const WebdState> state, Work work) {
  return {[state = std::move(state), work = std::move(work)](
              net::RequestContext& ctx) -> boost::asio::awaitable<net::Reply> {
            auto reading = read_json_body<Req>(ctx);
            auto req = co_await std::move(reading);
            if (!req) co_return std::move(req.error());
            if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
            auto handling = work(state, std::move(*req));
            co_return co_await std::move(handling);
          },
          BodyKind::Json};
}

// `work(std::shared_ptr<const WebdState>)` -> awaitable<net::Reply>: a route that reads the
// state only (no body, no CSRF header).
template <class Work>
RouteHandler state_route(std::shared_ptr<const WebdState> state, Work work) {
  return {[state = std::move(state), work = std::move(work)](net::RequestContext&) -> boost::asio::awaitable<net::Reply> {
    auto handling = work(state);
    co_return co_await std::move(handling);
  }};
}

}  // namespace nilvo::webd
