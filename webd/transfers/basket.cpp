/*
 * Answers the web API calls that list, shrink, empty and extend the basket of files offered by a
 * hosted transfer. Three routes share basket_route, which makes the checks and passes a found
 * basket to a plain function. Adding has a coroutine of its own, since it checks paths before the
 * lookup and waits for the engine to walk them. The basket itself belongs to the engine; the
 * handlers reach it through the pointer that lookup_host_state returns.
 */
#include "webd/transfers/basket.hpp"

#include "agent/send/send_list.hpp"
#include "runtime/task.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/transfers/picked_guard.hpp"
#include "webd/shell/session_table.hpp"
#include "webd/transfers/transfer_requests.hpp"

#include <boost/asio/this_coro.hpp>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

net::HttpResponse no_host() { return net::text_reply(http::status::not_found, kNoHostSessionText); }

// Body, CSRF, then the basket: the checks every basket route runs in this order.
template <class Req, class Work>
net::Handler basket_route(std::shared_ptr<const WebdState> state, Work work) {
  // The coroutine reads `state` and `work` from the closure, not from its own frame, so the stored
  // handler must outlive every call still in flight.
  return [state, work](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
    auto reading = read_json_body<Req>(ctx);
    auto req = co_await std::move(reading);
    if (!req) co_return std::move(req.error());
    if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
    auto looking = lookup_host_state(state->live, req->transfer_id);
    auto host = co_await std::move(looking);
    // `work` can dereference the host without a check because a null one ends here.
    if (!host) co_return no_host();
    // `work` is an ordinary call on the coroutine's thread and cannot suspend, so a step that has
    // to wait needs a handler like host_add_handler.
    co_return work(*req, host);
  };
}

}  // namespace

// Both arguments are taken by value, so the coroutine's frame owns them while it is suspended.
asio::awaitable<agent::HostStatePtr> lookup_host_state(std::shared_ptr<LiveSessions> live, std::string transfer_id) {
  auto looking = lookup_host_catalog(std::move(live), std::move(transfer_id));
  co_return co_await std::move(looking);
}

nlohmann::ordered_json host_files_json(agent::HostState& host) {
  const auto rows = agent::catalog_file_list(host);  // copied under the lock, built after it
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  std::size_t index = 0;
  for (const auto& r : rows) {
    // The estimate is shown only for a pending row and only from 1 up: a pending row with 1200
    // gives 1200, a pending one with 0 gives 0, and a finished one gives 0 whatever it still
    // holds. `index` is the row's position, counted afresh in each listing; the remove route takes
    // `id`.
    files.push_back({{"hashEtaMs", r.pending && r.hash_eta_ms >= 1 ? r.hash_eta_ms : 0},
                     {"hashing", r.pending},
                     {"id", r.id},
                     {"index", index++},
                     {"name", r.name},
                     {"relPath", r.rel_path},
                     {"size", r.size}});
  }
  nlohmann::ordered_json reply{{"files", std::move(files)}};
  // The paths offered, as the page's basket shows them (after a reload too), once the offer's
  // own walk is over.
  if (host.walked.load()) {
    // Until the walk is over the key `items` is absent, which a reader can tell apart from an
    // empty array.
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& item : agent::hosted_items(host)) {
      items.push_back({{"isDir", item.is_dir}, {"name", item.name}, {"path", item.path}, {"size", item.size}});
    }
    reply["items"] = std::move(items);
  }
  return reply;
}

namespace {

net::Reply host_files_handler(const EndReq&, agent::HostStatePtr& host) {
  return net::json_reply(http::status::ok, host_files_json(*host));
}

net::Reply host_remove_handler(const HostRemoveReq& req, agent::HostStatePtr& host) {
  agent::remove_host_file(*host, req.id);
  return net::empty_reply(http::status::ok);
}

net::Reply host_clear_handler(const EndReq&, agent::HostStatePtr& host) {
  agent::clear_host_basket(*host);
  return net::empty_reply(http::status::ok);
}

// Repeats the order of basket_route with the path check put in between, so an unpicked path gives
// 403 even when the transfer id is unknown.
asio::awaitable<net::Reply> host_add_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto reading = read_json_body<HostAddReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  // Every path is checked before the basket is looked up or anything added.
  if (auto refused = require_picked_paths(*state->picked_paths, req->paths))
    co_return net::text_reply(http::status::forbidden, std::string(kUnpickedHostText) + *refused);
  auto looking = lookup_host_state(state->live, req->transfer_id);
  auto host = co_await std::move(looking);
  if (!host) co_return no_host();
  auto walking = agent::add_host_paths(host, std::move(req->paths));
  // The walk is awaited because the reply lists its notices; the hashing is not.
  auto added = co_await std::move(walking);
  // Only `jobs` is moved out of `added`, whose notices are still read for the reply.
  if (!added.jobs.empty()) {
    // Detached on this coroutine's executor, so the reply does not wait for the files to be
    // hashed.
    runtime::spawn_detached(co_await asio::this_coro::executor, agent::hash_pending_files(host, std::move(added.jobs)));
  }
  co_return net::json_reply(http::status::ok,
                            nlohmann::ordered_json{{"ok", true}, {"skipped", agent::addition_notices(added)}});
}

}  // namespace

// Each handler keeps its own shared pointer to the state. Listing is a POST too, so it passes
// through the same CSRF check as the routes that change the basket.
void add_basket_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto post = http::verb::post;
  routes.add(post, "/api/host/files", {basket_route<EndReq>(state, host_files_handler), BodyKind::Json});
  routes.add(post, "/api/host/remove", {basket_route<HostRemoveReq>(state, host_remove_handler), BodyKind::Json});
  routes.add(post, "/api/host/clear", {basket_route<EndReq>(state, host_clear_handler), BodyKind::Json});
  routes.add(post, "/api/host/add", {
      [state](net::RequestContext& ctx) { return host_add_handler(state, ctx); },
      BodyKind::Json});
}

}  // namespace nilvo::webd
