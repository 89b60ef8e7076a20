#pragma once
// The chat between two tags, relayed to the tag service's message endpoints with the account's
// bearer token; the daemon keeps no messages and applies no chat preferences (the page does).
//
//   GET  /api/tag/messages?peer=&before=&limit=
//        200 {"messages":[{"body","id","out","seq","ts"}...],"ok":true,"peer":<normalised tag>}
//        in the service's order (newest first); `before` and `limit` pass unchanged (any signed
//        64-bit value). 400 "Failed to deserialize query string: ..." (plain text) for a missing
//        peer, a repeated parameter or a number that is not one.
//   POST /api/tag/messages  {"to","body"}  (the body's refusal first: 415, 400, 422; then CSRF)
//        200 {"id","ok":true,"ts"}; 400 {"error":"empty message","ok":false} when the body is
//        only white space (the body is sent as it came, spaces kept)
//   POST /api/tag/messages/{id}/delete  (any body ignored; CSRF)  200 {"ok":true}; the id goes
//        as exactly one path segment whatever it holds
// A tag from the page that fails the tag rules is answered 400 {"error":<rule>,"ok":false}
// before any request; a failed tag-service call by its kind (webd/tags/tag_frame.hpp).

#include "core/strict_json.hpp"
#include "tag/records.hpp"
#include "webd/shell/routes.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nilvo::webd {

inline constexpr std::string_view kEmptyMessageText = "empty message";

// The body of POST /api/tag/messages: both required.
struct SendReq {
  std::string to;
  std::string body;
  static core::JsonResult<SendReq> read(const core::JsonNode& value);
};

// The page's form of a listed message.
nlohmann::json browser_message(const tag::ChatMessage& message);

void add_tag_chat_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
