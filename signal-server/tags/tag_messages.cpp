/*
 * Keeps chat messages in the tag_messages table and pushes them to the other side's live sessions.
 * Each handler passes the guard first, then runs its statements one after another on a single
 * pooled connection. A message is stored with delivered_at null before any push, so it survives
 * when nobody is connected. That column is the state the handlers share: sending counts the nulls
 * against the mailbox limit, and a successful push or a listing fills them in. Deleting removes
 * the one row both parties read from and then tells the other party.
 */
#include "signal-server/tags/tag_messages.hpp"

#include "signal-server/rendezvous/session_frames.hpp"
#include "signal-server/tags/tag_contacts.hpp"
#include "signal-server/tags/tag_guard.hpp"
#include "signal-server/tags/tag_request.hpp"

#include "core/tag.hpp"

#include <nlohmann/json.hpp>

namespace nilvo::signal_server {

namespace http = net::http;
using nlohmann::json;

namespace {

// Unicode white space, as the sender's blank test sees it.
bool blank(std::string_view text) {
  // Each branch steps over a whole character, so i stays on the start of a sequence. Example: the
  // three bytes C2 A0 20 take a step of 2, then of 1, and the text is blank. Empty text never
  // enters the loop and counts as blank too.
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) { ++i; continue; }
    // substr shortens at the end of the text, so a sequence cut off there compares unequal instead
    // of being read past the end.
    auto starts = [&](std::string_view seq) { return text.substr(i, seq.size()) == seq; };
    static constexpr std::string_view kWide[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE3\x80\x80"};
    bool matched = false;
    for (auto w : kWide) {
      if (starts(w)) { i += w.size(); matched = true; break; }
    }
    // This run shares its first two bytes and differs in the third, so a range test replaces
    // eleven table entries. U+200B ends in 8B, falls outside the range and counts as content.
    if (!matched && starts("\xE2\x80") && i + 2 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 2]);
      if (d >= 0x80 && d <= 0x8A) { i += 3; matched = true; }  // U+2000 to U+200A
    }
    if (!matched) return false;
  }
  return true;
}

boost::asio::awaitable<net::Reply> send_handler(HubHandle hub, net::RequestContext& ctx) {
  std::string to, body;
  // The body is parsed before the sign-in check, so a malformed one is refused without charging
  // the rate bucket.
  if (auto refused = read_tag_body(ctx.request, "MessageSendReq",
                                   {core::required_field("to", to), core::required_field("body", body)})) {
    co_return std::move(*refused);
  }
  // The guard before the body checks; the client comes from it once these passed.
  auto checking = tag_caller(hub, ctx.request, "message", 60);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  // The rate token is already spent here, so blank and overlong messages count against the 60 a
  // minute, but they are refused before a database client is taken.
  if (blank(body)) co_return net::json_error(http::status::bad_request, "empty message");
  // size() counts bytes, not characters: 1365 three-byte characters make 4095 bytes and pass, 1366
  // make 4098 and are refused.
  if (body.size() > kTagMessageMaxBytes) co_return net::json_error(http::status::bad_request, "message too long");
  auto conn = co_await tag_db_client(caller->store);
  if (!conn) co_return std::move(conn.error());
  const auto& me = caller->sub;
  auto own_reading = tag_of_user(*conn, me);
  auto own = co_await std::move(own_reading);
  if (!own) co_return internal_error_response(own.error());
  // Two layers: the outer one holds a database error, the inner one is empty when the caller has
  // no tag. Past this line **own is valid, and the event below relies on it.
  if (!*own) co_return net::json_error(http::status::conflict, "claim a tag first");
  // A malformed tag gets the same reply as an unknown or untrusted one, so the caller cannot tell
  // these cases apart.
  auto tag = core::validate_tag(to);
  if (!tag) co_return net::json_error(http::status::conflict, "not a trusted contact");
  std::vector<pg::Param> lookup{pg::text(std::string_view(me)), pg::text(std::string_view(*tag))};
  // One query turns the tag into an account and requires the trusted state, on the contact row
  // that the caller owns.
  std::string sql =
      "SELECT c.peer_sub FROM tag_contacts c JOIN tag_users u ON u.user_sub = c.peer_sub "
      "WHERE c.owner_sub = $1 AND u.tag = $2 AND c.state = 'trusted'";
  auto peers = co_await conn->query(std::move(sql), std::move(lookup));
  if (!peers) co_return internal_error_response(peers.error());
  if (peers->rows() == 0) co_return net::json_error(http::status::conflict, "not a trusted contact");
  std::string peer(peers->text(0, 0));
  const auto now = tag_unix_now();
  std::vector<pg::Param> count_params{pg::text(std::string_view(me)), pg::text(std::string_view(peer))};
  sql = "SELECT COUNT(*) FROM tag_messages WHERE sender_sub = $1 AND recipient_sub = $2 AND delivered_at IS NULL";
  auto counted = co_await conn->query(std::move(sql), std::move(count_params));
  if (!counted) co_return internal_error_response(counted.error());
  // The new message is not in the count yet, so 499 waiting messages let it through and 500 do
  // not.
  if (counted->int8(0, 0).value_or(0) >= kTagMailboxLimit) {
    co_return net::json_error(http::status::too_many_requests, "recipient mailbox full");
  }
  auto id = random_hex_id();
  std::vector<pg::Param> insert{pg::text(std::string_view(id)), pg::text(std::string_view(me)),
                                pg::text(std::string_view(peer)), pg::text(std::string_view(body)), pg::int8(now)};
  sql = "INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at, delivered_at) "
        "VALUES ($1, $2, $3, $4, $5, NULL)";
  auto inserted = co_await conn->query(std::move(sql), std::move(insert));
  if (!inserted) co_return internal_error_response(inserted.error());
  auto looking = user_has_live_session(hub, peer);
  if (co_await std::move(looking)) {
    signal::TagEvent event;
    event.kind = "message";
    event.id = id;
    event.from = **own;
    event.body = body;
    event.ts = now;
    auto notifying = notify_tag_sessions(hub, peer, std::move(event));
    auto sent = co_await std::move(notifying);
    // Delivered only when a session took it; otherwise it waits for the next read or replay.
    if (sent > 0) {
      std::vector<pg::Param> mark{pg::text(std::string_view(id)), pg::int8(now)};
      // The null test keeps an earlier time if the recipient's listing marked the row in the
      // meantime. The result is ignored because the message is already stored: after a failed
      // update it merely stays undelivered and keeps counting towards the limit.
      sql = "UPDATE tag_messages SET delivered_at = $2 WHERE id = $1 AND delivered_at IS NULL";
      auto marked = co_await conn->query(std::move(sql), std::move(mark));
      (void)marked;
    }
  }
  co_return net::json_reply(http::status::ok, json{{"id", id}, {"ts", now}});
}

// The query string of GET /tag/messages.
struct MessageListQuery {
  // The other party's tag, not the account subject; list_handler resolves it.
  std::string peer;
  // Exclusive upper bound on seq, not a time; absent means start from the newest message.
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> limit;
};

// Reads the query string as a MessageListQuery, or the 400 refusal the framework gives.
std::expected<MessageListQuery, net::HttpResponse> read_message_list_query(std::string_view query) {
  auto bad_query = [](const std::string& detail) {
    return net::text_reply(http::status::bad_request, "Failed to deserialize query string: " + detail);
  };
  auto peer_q = query_value(query, "peer");
  auto before_q = query_value(query, "before");
  auto limit_q = query_value(query, "limit");
  // Refusals found while extracting the values come first, in the order peer, before, limit, ahead
  // of the missing field check.
  for (auto* q : {&peer_q, &before_q, &limit_q}) {
    if (q->refused) return std::unexpected(std::move(*q->refused));
  }
  if (!peer_q.value) return std::unexpected(bad_query("missing field `peer`"));
  MessageListQuery out;
  out.peer = *peer_q.value;
  if (before_q.value) {
    auto v = net::query_int_field(*before_q.value);
    if (!v) return std::unexpected(bad_query("before: " + v.error()));
    out.before = *v;
  }
  if (limit_q.value) {
    auto v = net::query_int_field(*limit_q.value);
    if (!v) return std::unexpected(bad_query("limit: " + v.error()));
    out.limit = *v;
  }
  return out;
}

boost::asio::awaitable<net::Reply> list_handler(HubHandle hub, net::RequestContext& ctx) {
  // Parsed before the guard, so a bad query string gets its 400 without sign-in and costs no rate
  // token.
  auto query = read_message_list_query(ctx.query);
  if (!query) co_return std::move(query.error());
  const auto& before = query->before;
  const auto& limit = query->limit;
  auto guarding = tag_session(hub, ctx.request, "message", 60);
  auto guarded = co_await std::move(guarding);
  if (!guarded) co_return std::move(guarded.error());
  auto& conn = guarded->conn;
  const auto& me = guarded->sub;
  // Answer for a malformed tag and for one nobody holds: status 200 with no messages, not an
  // error.
  json empty{{"messages", json::array()}};
  auto tag = core::validate_tag(query->peer);
  if (!tag) co_return net::json_reply(http::status::ok, empty);
  std::vector<pg::Param> lookup{pg::text(std::string_view(*tag))};
  std::string sql = "SELECT user_sub FROM tag_users WHERE tag = $1";
  auto peers = co_await conn.query(std::move(sql), std::move(lookup));
  if (!peers) co_return internal_error_response(peers.error());
  if (peers->rows() == 0) co_return net::json_reply(http::status::ok, empty);
  std::string peer(peers->text(0, 0));
  // A limit of 0 or -5 becomes 1, 1000 becomes 200, and no limit gives 50.
  const std::int64_t page = limit ? std::clamp<std::int64_t>(*limit, 1, 200) : 50;
  std::vector<pg::Param> params{pg::text(std::string_view(me)), pg::text(std::string_view(peer)), pg::int8(before),
                                pg::int8(page)};
  // Newest first. To page back, the client passes the smallest seq it has: after rows 9 to 5,
  // before=5 continues with 4. A null $3 switches the bound off.
  sql = "SELECT id, seq, sender_sub, body, created_at FROM tag_messages WHERE ((sender_sub = $1 AND recipient_sub = $2) "
        "OR (sender_sub = $2 AND recipient_sub = $1)) AND ($3::BIGINT IS NULL OR seq < $3) ORDER BY seq DESC LIMIT $4";
  auto rows = co_await conn.query(std::move(sql), std::move(params));
  if (!rows) co_return internal_error_response(rows.error());
  json items = json::array();
  for (int i = 0; i < rows->rows(); ++i) {
    items.push_back(json{{"body", std::string(rows->text(i, 3))},
                         {"dir", rows->text(i, 2) == me ? "out" : "in"},
                         {"id", std::string(rows->text(i, 0))},
                         {"seq", rows->int8(i, 1).value_or(0)},
                         {"ts", rows->int8(i, 4).value_or(0)}});
  }
  // Only messages sent to the caller are marked, never the caller's own. This also frees the
  // peer's mailbox quota, which counts null delivered_at. The page is already built, so a failed
  // update does not spoil the reply.
  std::vector<pg::Param> mark{pg::text(std::string_view(me)), pg::text(std::string_view(peer)), pg::int8(tag_unix_now())};
  sql = "UPDATE tag_messages SET delivered_at = $3 WHERE recipient_sub = $1 AND sender_sub = $2 AND delivered_at IS NULL";
  auto marked = co_await conn.query(std::move(sql), std::move(mark));
  (void)marked;
  co_return net::json_reply(http::status::ok, json{{"messages", std::move(items)}});
}

boost::asio::awaitable<net::Reply> delete_handler(HubHandle hub, net::RequestContext& ctx) {
  std::string id = ctx.params["id"];
  auto guarding = tag_session(hub, ctx.request, "message", 60);
  auto guarded = co_await std::move(guarding);
  if (!guarded) co_return std::move(guarded.error());
  auto& conn = guarded->conn;
  const auto& me = guarded->sub;
  // Read before the deletion because the event needs the tag; a failure here leaves the message in
  // place.
  auto own_reading = tag_of_user(conn, me);
  auto own = co_await std::move(own_reading);
  if (!own) co_return internal_error_response(own.error());
  if (!*own) co_return net::json_error(http::status::conflict, "claim a tag first");
  std::vector<pg::Param> params{pg::text(std::string_view(id)), pg::text(std::string_view(me))};
  // Either party may delete, and the row goes for both. RETURNING hands back the subjects, which
  // could not be looked up afterwards; a repeated deletion returns no row and so sends no second
  // event.
  std::string sql =
      "DELETE FROM tag_messages WHERE id = $1 AND (sender_sub = $2 OR recipient_sub = $2) "
      "RETURNING sender_sub, recipient_sub";
  auto rows = co_await conn.query(std::move(sql), std::move(params));
  if (!rows) co_return internal_error_response(rows.error());
  // No row (no such message, or one between two other users): nothing to tell anyone, and the
  // caller is answered as for a deletion, so it learns nothing of other people's messages.
  if (rows->rows() > 0) {
    std::string other(rows->text(0, 0) == me ? rows->text(0, 1) : rows->text(0, 0));
    signal::TagEvent event;
    event.kind = "messageDeleted";
    event.id = id;
    event.from = **own;
    auto notifying = notify_tag_sessions(hub, other, std::move(event));
    co_await std::move(notifying);
  }
  co_return net::json_reply(http::status::ok, json::object());
}

}  // namespace

// Each lambda holds its own copy of the hub handle, and the handlers take it by value, so it lasts
// across their suspensions. The context is only referenced and must outlive the running handler.
void mount_tag_message_routes(net::Router& router, const HubHandle& hub) {
  router.route(http::verb::post, "/tag/messages", [hub](net::RequestContext& ctx) { return send_handler(hub, ctx); },
               kTagBodyLimit);
  router.route(http::verb::get, "/tag/messages", [hub](net::RequestContext& ctx) { return list_handler(hub, ctx); }, 0);
  router.route(http::verb::post, "/tag/messages/{id}/delete",
               [hub](net::RequestContext& ctx) { return delete_handler(hub, ctx); }, kTagBodyLimit);
}

}  // namespace nilvo::signal_server
