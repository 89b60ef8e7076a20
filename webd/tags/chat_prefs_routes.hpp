#pragma once
// GET and POST /api/tag/chat-prefs: the per-chat preferences of chat_prefs.json
// (tag/chat_prefs.hpp) for the page.
//
//   GET   200 {"chats":{...},"ok":true}, "cache-control: no-store"; no sign-in, no CSRF; a file
//         that cannot be read (missing, locked, not preferences) answers no chats
//   POST  ChatPrefsReq {"chats":{peer: ChatPref}}; the body's refusal first (415, 400, 422),
//         then 403 "missing or invalid CSRF token"; under the settings lock the file is read,
//         each named chat replaced whole, the file written back (tag::merge_chat_prefs);
//         200 {"chats": every chat, "notice"?: an unreadable file was moved aside, "ok":true}
//         500 {"error": "profile is locked — sign in (or reconnect) to unlock" | "no config
//              directory for this platform" | the writer's text, "ok":false}
// Replies are compact with the members of every object in ascending order.

#include "tag/chat_prefs.hpp"
#include "webd/shell/routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <memory>

namespace nilvo::webd {

// The body of POST /api/tag/chat-prefs: `chats`, optional.
struct ChatPrefsReq {
  tag::ChatPrefMap chats;
  static core::JsonResult<ChatPrefsReq> read(const core::JsonNode& value);
};

// The reply form of `chats`: members sorted at every level, all eight members of each chat.
nlohmann::json chat_prefs_json(const tag::ChatPrefMap& chats);

boost::asio::awaitable<net::Reply> chat_prefs_fetch_handler();
// The merge runs under the daemon's settings lock (state_file_lock: WebdState::profile_write_lock).
boost::asio::awaitable<net::Reply> chat_prefs_merge_handler(std::shared_ptr<const WebdState> state,
                                                            net::RequestContext& ctx);

void add_chat_prefs_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
