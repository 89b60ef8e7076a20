#include "webd/tags/chat_prefs_routes.hpp"

#include "runtime/blocking_pool.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

using tag::ChatPrefMap;
using tag::PrefsMerge;

namespace {

net::HttpResponse fetched_reply(const ChatPrefMap& chats) {
  auto reply = net::json_reply(http::status::ok, nlohmann::json{{"chats", chat_prefs_json(chats)}, {"ok", true}});
  reply.set(http::field::cache_control, "no-store");
  return reply;
}

net::HttpResponse merged_reply(const PrefsMerge& merge) {
  if (!merge.chats) {
    return net::json_reply(http::status::internal_server_error,
                           nlohmann::json{{"error", merge.chats.error()}, {"ok", false}});
  }
  nlohmann::json body{{"chats", chat_prefs_json(*merge.chats)}, {"ok", true}};
  if (merge.notice) body["notice"] = *merge.notice;
  return net::json_reply(http::status::ok, body);
}

}  // namespace

core::JsonResult<ChatPrefsReq> ChatPrefsReq::read(const core::JsonNode& value) {
  ChatPrefsReq req;
  auto read = core::read_struct(value, {.name = "ChatPrefsReq"}, {tag::chats_field(req.chats)});
  if (!read) return std::unexpected(std::move(read.error()));
  return req;
}

nlohmann::json chat_prefs_json(const ChatPrefMap& chats) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, pref] : chats) out[key] = nlohmann::json(tag::chat_pref_json(pref));
  return out;
}

asio::awaitable<net::Reply> chat_prefs_fetch_handler() {
  auto reading = runtime::run_blocking(tag::chat_prefs_file);
  co_return fetched_reply(co_await std::move(reading));
}

asio::awaitable<net::Reply> chat_prefs_merge_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto reading = read_json_body<ChatPrefsReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  auto locking = state->profile_write_lock->lock();
  auto guard = co_await std::move(locking);
  auto merging = runtime::run_blocking([&req] { return tag::merge_chat_prefs(req->chats); });
  const PrefsMerge merge = co_await std::move(merging);
  auto reply = merged_reply(merge);
  guard.unlock();
  co_return reply;
}

namespace {

// GET chat-prefs: the stored preferences; POST chat-prefs: the page's merged into them.
asio::awaitable<net::Reply> tag_chat_prefs_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  if (ctx.request.method() == http::verb::get) return chat_prefs_fetch_handler();
  return chat_prefs_merge_handler(std::move(state), ctx);
}

}  // namespace

void add_chat_prefs_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  routes.add(http::verb::get, "/api/tag/chat-prefs", {[state](net::RequestContext& ctx) { return tag_chat_prefs_handler(state, ctx); }});
  routes.add(http::verb::post, "/api/tag/chat-prefs",
             {[state](net::RequestContext& ctx) { return tag_chat_prefs_handler(state, ctx); }, BodyKind::Json});
}

}  // namespace nilvo::webd
