#include "webd/transfers/picked_guard.hpp"
#include "webd/transfers/host_routes.hpp"

#include "agent/recv/pause_ticket.hpp"
#include "core/hub_address.hpp"
#include "core/text.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/transfers/transfer_requests.hpp"
#include "webd/transfers/host_session.hpp"
#include "webd/transfers/join_route.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/machine/peer_speedtest_routes.hpp"
#include "webd/shell/session_table.hpp"
#include "webd/shell/tokens.hpp"

#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

using StatePtr = std::shared_ptr<const WebdState>;

// The picked-path guard over the hosted paths.
std::optional<net::HttpResponse> refuse_unpicked(const WebdState& state, const std::vector<std::string>& paths) {
  if (!state.picked_paths) return net::text_reply(http::status::forbidden, std::string(kUnpickedHostPathText) + std::string(kPickerStateUnavailable));
  auto bad = require_picked_paths(*state.picked_paths, paths);
  if (!bad) return std::nullopt;
  return net::text_reply(http::status::forbidden, std::string(kUnpickedHostPathText) + *bad);
}

asio::awaitable<net::Reply> host_handler(StatePtr state, net::RequestContext& ctx) {
  auto reading = read_json_body<HostReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  const std::string given(core::trim_unicode_space(req->code));
  if (given.empty()) co_return net::text_reply(http::status::bad_request, kCodeRequiredText);
  auto typed = typed_room_code(given);
  if (!typed) co_return net::text_reply(http::status::bad_request, typed.error());
  const std::string code = std::move(*typed);
  if (auto bad = core::hub_address_problem(req->signal_url))
    co_return net::text_reply(http::status::bad_request, "signalUrl: " + *bad);
  if (auto refusal = refuse_unpicked(*state, req->paths)) co_return std::move(*refusal);

  HostTaskArgs args;
  args.config = agent::host_conn_config(conn_words(*req));
  args.compress = agent::host_compress_setting(req->compress, req->compress_level);
  args.transfer_id = new_transfer_id();
  args.paths = std::move(req->paths);
  args.code = code;
  args.mirror_s3 = std::move(req->mirror_s3);
  args.signal_url = trimmed_or_default(state->signal_url, req->signal_url);
  args.host = agent::new_host_state();
  args.state = state;
  args.web_seeds = std::move(req->web_seeds);
  const std::string id = args.transfer_id;
  auto cataloguing = register_host_catalog(state->live, id, args.host);
  co_await std::move(cataloguing);
  auto task = runtime::spawn(co_await asio::this_coro::executor, run_hosted_transfer(std::move(args)));
  auto registering = register_task(state->live, id, std::move(task));
  co_await std::move(registering);
  co_return net::json_reply(http::status::ok, nlohmann::json{{"transferId", id}});
}

asio::awaitable<net::Reply> pause_handler(StatePtr state, net::RequestContext& ctx) {
  auto reading = read_transfer_id_req(ctx);
  auto id = co_await std::move(reading);
  if (!id) co_return std::move(id.error());
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  // The signal goes in without a wait; the answer waits until the pause is over (the chunks
  // being written are on disk, nothing more is written, the resume journal is written), so that
  // what the page then says the file keeps stays so.
  auto [ticket, over] = agent::pause_ticket();
  auto stopping = try_stop_client(state->live, std::move(*id), ClientStop{std::move(ticket)});
  if (!co_await std::move(stopping)) co_return net::text_reply(http::status::not_found, kNoClientSessionText);
  auto settling = runtime::within(over.recv(), kPauseSettleLimit);
  (void)co_await std::move(settling);
  co_return net::empty_reply(http::status::ok);
}

asio::awaitable<net::Reply> disconnect_handler(StatePtr state, net::RequestContext& ctx) {
  auto reading = read_json_body<DisconnectReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  auto stopping = try_stop_client(state->live, req->transfer_id);
  co_await std::move(stopping);
  auto removing = remove_session(state->live, req->transfer_id);
  auto removed = co_await std::move(removing);
  const bool joined = removed.client_commands.has_value();
  // Hosted again under a new code: the receiver whose link the abort closes is told so.
  if (req->new_code && removed.host_catalog) removed.host_catalog->new_code.store(true);
  removed.host_catalog.reset();
  removed.client_commands.reset();
  removed.client_stop.reset();
  // A joined transfer ends on the stop signal and its closed channels, and tells its end itself;
  // any other is stopped here, and its final event says that it ended, so that no page (a
  // reload, another tab) takes it for one still running.
  if (removed.task && !joined) {
    removed.task->abort();
    ProgressEvent ended;
    ended.transfer_id = req->transfer_id;
    ended.role = "sender";
    ended.state = "disconnected";
    auto releasing = release_session(state->live, req->transfer_id, std::move(ended));
    co_await std::move(releasing);
  }
  co_return net::empty_reply(http::status::ok);
}

}  // namespace

void add_host_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto route = [&](std::string_view path, auto fn) {
    routes.add(http::verb::post, path,
               {[state, fn](net::RequestContext& ctx) -> asio::awaitable<net::Reply> { return fn(state, ctx); },
                BodyKind::Json});
  };
  route("/api/host", host_handler);
  route("/api/pause", pause_handler);
  route("/api/disconnect", disconnect_handler);
}

}  // namespace nilvo::webd
