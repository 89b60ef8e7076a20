#include "webd/transfers/join_route.hpp"

#include "agent/base/conn_env.hpp"
#include "core/code.hpp"
#include "core/hub_address.hpp"
#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/transfers/join_session.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/transfers/picked_dest.hpp"
#include "webd/shell/tokens.hpp"
#include "webd/transfers/transfer_requests.hpp"

#include <boost/asio/this_coro.hpp>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

net::Reply bad_request(std::string_view text) { return net::text_reply(http::status::bad_request, text); }

}  // namespace

std::optional<std::string> room_code_refusal(std::string_view code) {
  const auto fault = core::check_room_code(code, core::RoomCodeRule::Strict);
  if (!fault) return std::nullopt;
  switch (*fault) {
    case core::RoomCodeFault::TooLong:
      return "code is too long: max " + std::to_string(core::kMaxRoomCodeLength) + " chars";
    case core::RoomCodeFault::BadCharacter:
      return std::string("code may only contain letters, digits, '-' and '_'");
    case core::RoomCodeFault::TooShort:
    case core::RoomCodeFault::TagToken:  // not a fault of the strict form
      break;
  }
  return "code is too short for a public signaling server: have " + std::to_string(code.size()) +
         " chars, need at least " + std::to_string(core::MIN_ROOM_CODE_LEN);
}

std::expected<std::string, std::string> typed_room_code(std::string_view code) {
  auto typed = core::normalize_room_code(code);
  if (typed.unknown_word) {
    return std::unexpected("not a word of the code list: \"" + *typed.unknown_word +
                           "\" (a word code is twelve words of the list, as the sender shows them)");
  }
  if (auto refused = room_code_refusal(typed.code)) return std::unexpected(std::move(*refused));
  return std::move(typed.code);
}

std::string trimmed_or_default(std::string_view fallback, std::string_view given) {
  const std::string_view trimmed = core::trim_unicode_space(given);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

namespace {

asio::awaitable<net::Reply> join_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto reading = read_json_body<JoinReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  const std::string given(core::trim_unicode_space(req->code));
  const std::string out_dir(core::trim_unicode_space(req->out_dir));
  if (given.empty() || out_dir.empty()) co_return bad_request("code and destination folder are required");
  auto typed = typed_room_code(given);
  if (!typed) co_return bad_request(typed.error());
  const std::string code = std::move(*typed);
  if (auto bad = core::hub_address_problem(req->signal_url)) co_return bad_request("signalUrl: " + *bad);
  auto checking = runtime::run_blocking([state, out_dir] { return require_picked_dest_dir(*state, out_dir); });
  auto picked = co_await std::move(checking);
  if (!picked) {
    co_return net::text_reply(http::status::forbidden, std::string(kUnpickedDestText) + picked.error());
  }
  auto probing = runtime::run_blocking([state, out_dir] { return destination_write_problem(*state, out_dir); });
  if (auto problem = co_await std::move(probing)) co_return bad_request(*problem);
  const std::string id = new_transfer_id();
  // Every event of the session names its code, so a page that takes it up can show it.
  auto noting = register_session_code(state->live, id, code);
  co_await std::move(noting);
  auto opening = open_join_channels(state->live, id);
  auto channels = co_await std::move(opening);
  JoinInputs inputs{id,       trimmed_or_default(state->signal_url, req->signal_url),
                    code,     agent::join_conn_config(conn_words(*req)),
                    out_dir,  state,
                    std::move(channels.commands), std::move(channels.stops)};
  auto task = runtime::spawn(co_await asio::this_coro::executor, run_join_session(std::move(inputs)));
  auto registering_task = register_task(state->live, id, std::move(task));
  co_await std::move(registering_task);
  // The code the session meets its sender under, as the page shows it from now on.
  co_return net::json_reply(http::status::ok, nlohmann::json{{"code", code}, {"transferId", id}});
}

asio::awaitable<net::Reply> download_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto reading = read_json_body<JoinDownloadReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  auto sending = send_client_command(state->live, std::move(req->transfer_id), std::move(req->indices));
  if (!co_await std::move(sending)) co_return net::text_reply(http::status::not_found, "no such client session");
  co_return net::empty_reply(http::status::ok);
}

}  // namespace

void add_join_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  routes.add(http::verb::post, "/api/join", {
      [state](net::RequestContext& ctx) { return join_handler(state, ctx); },
      BodyKind::Json});
  // The files a joined transfer receives, handed to its command channel as they are.
  routes.add(http::verb::post, "/api/download", {
      [state](net::RequestContext& ctx) { return download_handler(state, ctx); },
      BodyKind::Json});
}

}  // namespace nilvo::webd
