#include "webd/tags/tag_chat.hpp"

#include "core/text.hpp"
#include "tag/client.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/tags/tag_frame.hpp"

#include <cstdint>
#include <optional>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;
using StatePtr = std::shared_ptr<const WebdState>;

namespace {

struct ListQuery {
  std::string peer;
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> limit;
};

std::expected<std::optional<std::int64_t>, net::HttpResponse> int_param(const std::map<std::string, std::string>& query,
                                                                        const std::string& name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  auto value = net::query_int_field(it->second);
  if (!value) return std::unexpected(net::query_refusal(name + ": " + value.error()));
  return *value;
}

std::expected<ListQuery, net::HttpResponse> list_query(const net::RequestContext& ctx) {
  auto query = tag_query(ctx);
  if (!query) return std::unexpected(std::move(query.error()));
  ListQuery out;
  auto peer = query->find("peer");
  if (peer == query->end()) return std::unexpected(net::query_refusal("missing field `peer`"));
  out.peer = peer->second;
  auto before = int_param(*query, "before");
  if (!before) return std::unexpected(std::move(before.error()));
  auto limit = int_param(*query, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  out.before = *before;
  out.limit = *limit;
  return out;
}

asio::awaitable<net::Reply> list_messages(StatePtr state, net::RequestContext& ctx) {
  auto query = list_query(ctx);
  if (!query) co_return std::move(query.error());
  auto peer = checked_tag(query->peer);
  if (!peer) co_return std::move(peer.error());
  const auto client = request_tag_client(*state);
  auto listing = tag::tag_list_messages(client, *peer, query->before, query->limit);
  auto listed = co_await std::move(listing);
  if (!listed) co_return tag_failure_reply(std::move(listed.error()));
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : *listed) messages.push_back(browser_message(m));
  co_return tag_ok_reply({{"messages", std::move(messages)}, {"ok", true}, {"peer", *peer}});
}

asio::awaitable<net::Reply> send_message(StatePtr state, net::RequestContext& ctx) {
  auto reading = read_json_body<SendReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  if (!check_csrf(ctx.request, *state)) co_return csrf_refusal();
  auto to = checked_tag(req->to);
  if (!to) co_return std::move(to.error());
  if (core::trim_unicode_space(req->body).empty()) co_return api_error_reply(kEmptyMessageText);
  const auto client = request_tag_client(*state);
  auto sending = tag::tag_send_message(client, *to, std::move(req->body));
  auto sent = co_await std::move(sending);
  if (!sent) co_return tag_failure_reply(std::move(sent.error()));
  co_return tag_ok_reply({{"id", sent->id}, {"ok", true}, {"ts", sent->ts}});
}

asio::awaitable<net::Reply> delete_message(StatePtr state, net::RequestContext& ctx) {
  auto id = tag_path_param(ctx, "id");
  if (!id) co_return std::move(id.error());
  if (!check_csrf(ctx.request, *state)) co_return csrf_refusal();
  const auto client = request_tag_client(*state);
  auto deleting = tag::tag_delete_message(client, std::move(*id));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return tag_failure_reply(std::move(deleted.error()));
  co_return tag_ok_reply({{"ok", true}});
}

}  // namespace

core::JsonResult<SendReq> SendReq::read(const core::JsonNode& value) {
  SendReq r;
  auto ok = core::read_struct(value, {"SendReq"}, {core::required_field("to", r.to), core::required_field("body", r.body)});
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

nlohmann::json browser_message(const tag::ChatMessage& m) {
  return {{"body", m.body}, {"id", m.id}, {"out", m.outgoing}, {"seq", m.seq}, {"ts", m.ts}};
}

namespace {

// GET messages: a chat's messages; POST messages: one sent.
asio::awaitable<net::Reply> tag_messages_handler(StatePtr state, net::RequestContext& ctx) {
  if (ctx.request.method() == http::verb::get) return list_messages(std::move(state), ctx);
  return send_message(std::move(state), ctx);
}

asio::awaitable<net::Reply> tag_messages_delete_handler(StatePtr state, net::RequestContext& ctx) {
  return delete_message(std::move(state), ctx);
}

}  // namespace

void add_tag_chat_routes(RouteSet& routes, StatePtr state) {
  const auto bound = [&state](auto fn) {
    return net::Handler([state, fn](net::RequestContext& ctx) { return fn(state, ctx); });
  };
  routes.add(http::verb::get, "/api/tag/messages", {bound(tag_messages_handler)});
  routes.add(http::verb::post, "/api/tag/messages", {bound(tag_messages_handler), BodyKind::Json});
  routes.add(http::verb::post, "/api/tag/messages/{id}/delete", {bound(tag_messages_delete_handler)});
}

}  // namespace nilvo::webd
