/*
 * Serves the contact routes, which move a pair of users from request to trust or back to nothing.
 * A relation is stored as one row per direction: the asker's row says pending_out, the other's
 * pending_in, and both say trusted once accepted. Handlers identify the caller, resolve the given
 * tag to a subject and work on subjects from there on. Requests and acceptances run in a
 * transaction and notify the peer's sessions only after the commit; declining and removing delete
 * both rows without an event. The session registry in the hub is shared by all requests and is
 * used under its lock.
 */
#include "signal-server/tags/tag_contacts.hpp"

#include "signal-server/tags/tag_guard.hpp"
#include "signal-server/tags/tag_request.hpp"

#include "core/tag.hpp"

#include <nlohmann/json.hpp>

namespace nilvo::signal_server {

namespace http = net::http;
using nlohmann::json;

namespace {

net::HttpResponse empty_object() { return net::json_reply(http::status::ok, json::object()); }

// The subject holding `tag` (any state), none, or the database error.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> owner_of(pg::Conn& conn,
                                                                                       const std::string& tag,
                                                                                       bool reachable_only) {
  std::vector<pg::Param> params{pg::text(std::string_view(tag))};
  // The stricter query treats a disabled tag, or one with a null or empty key, exactly like a tag
  // nobody holds.
  std::string sql = reachable_only
                        ? "SELECT user_sub FROM tag_users WHERE tag = $1 AND enabled AND pubkey IS NOT NULL AND pubkey <> ''"
                        : "SELECT user_sub FROM tag_users WHERE tag = $1";
  auto rows = co_await conn.query(std::move(sql), std::move(params));
  if (!rows) co_return std::unexpected(rows.error());
  // Two levels of result: the outer error is a failed query, while an empty inner optional is a
  // query that worked and found no holder. Callers check them in that order.
  if (rows->rows() == 0) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string(rows->text(0, 0)));
}

// The subject of `tag` when it is claimed, enabled and carries a key (someone a request can reach).
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> enabled_tag_owner(pg::Conn& conn,
                                                                                                const std::string& tag) {
  // Not a coroutine itself: it hands on the awaitable of owner_of, which holds references, so the
  // connection and the tag must live until it has been awaited.
  return owner_of(conn, tag, true);
}

// What a transaction decided: the reply, and whether to commit and which event to send.
struct TxOutcome {
  // A refusal is also a normal outcome: it carries its reply with commit false. The error side of
  // the surrounding expected is kept for database failures, which become a 500.
  net::HttpResponse reply;
  bool commit = false;
  std::string event;  // "" none, else the kind sent to the peer after the commit
};

// For statements whose rows and affected count don't matter; only success or the error text comes
// back. A step that needs the count, such as the update in accept_steps, queries the connection
// directly.
boost::asio::awaitable<std::expected<void, std::string>> exec(pg::Conn& conn, const char* sql,
                                                              std::vector<pg::Param> params = {}) {
  auto running = tag_query(conn, sql, std::move(params));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<TxOutcome, std::string>> request_steps(pg::Conn& conn, std::string me,
                                                                           std::string peer);
boost::asio::awaitable<std::expected<TxOutcome, std::string>> accept_steps(pg::Conn& conn, std::string me,
                                                                          std::string peer);

// Runs the request's or the acceptance's steps inside a transaction: commits when they ask to,
// else rolls back; a database error rolls back and answers 500. Then sends the event.
boost::asio::awaitable<net::HttpResponse> in_transaction(HubHandle hub, pg::Conn& conn, std::string me,
                                                         std::string peer, std::string from, bool accept) {
  auto started = co_await exec(conn, "START TRANSACTION");
  if (!started) co_return internal_error_response(started.error());
  // Both step functions take the subjects by value, so their coroutines own copies and don't
  // depend on this frame's strings.
  auto running = accept ? accept_steps(conn, me, peer) : request_steps(conn, me, peer);
  std::expected<TxOutcome, std::string> outcome = co_await std::move(running);
  if (!outcome || !outcome->commit) {
    // The reply is already decided here, so a failing rollback doesn't change it.
    auto rolled = co_await exec(conn, "ROLLBACK");
    (void)rolled;
    if (!outcome) co_return internal_error_response(outcome.error());
    co_return std::move(outcome->reply);
  }
  // A failed commit answers 500 and sends no event, so the peer isn't told of a change that was
  // not confirmed.
  auto committed = co_await exec(conn, "COMMIT");
  if (!committed) co_return internal_error_response(committed.error());
  // Sent after the commit so that a peer who reacts by listing contacts can already read the new
  // rows. The event names the caller by tag, not by subject. The number of sessions reached is
  // ignored: an offline peer doesn't alter the reply.
  if (!outcome->event.empty()) {
    signal::TagEvent event;
    event.kind = outcome->event;
    event.from = from;
    auto notifying = notify_tag_sessions(hub, peer, std::move(event));
    co_await std::move(notifying);
  }
  co_return std::move(outcome->reply);
}

boost::asio::awaitable<std::expected<TxOutcome, std::string>> request_steps(pg::Conn& conn, std::string me,
                                                                           std::string peer) {
  const auto now = tag_unix_now();
  std::vector<pg::Param> params{pg::text(std::string_view(me)), pg::text(std::string_view(peer))};
  // Locks the caller's own row until the transaction ends, so the state can't change between this
  // read and the update. When there is no row nothing is locked, which is why the inserts below
  // must tolerate a conflict.
  std::string sql = "SELECT state FROM tag_contacts WHERE owner_sub = $1 AND peer_sub = $2 FOR UPDATE";
  auto rows = co_await conn.query(std::move(sql), std::move(params));
  if (!rows) co_return std::unexpected(rows.error());
  // Empty stands for no row in this direction and falls through to the inserts.
  std::string state = rows->rows() ? std::string(rows->text(0, 0)) : "";
  if (state == "trusted") co_return TxOutcome{net::json_error(http::status::conflict, "already trusted"), false, ""};
  // Asking again is harmless: it succeeds, writes nothing and doesn't send the peer a second
  // event.
  if (state == "pending_out") co_return TxOutcome{empty_object(), false, ""};
  // The peer has already asked, so asking back counts as acceptance. One update turns both
  // directions to trusted, and the peer hears contactAccepted instead of contactRequest.
  if (state == "pending_in") {
    std::vector<pg::Param> p{pg::text(std::string_view(me)), pg::text(std::string_view(peer)), pg::int8(now)};
    auto done = co_await exec(conn,
                              "UPDATE tag_contacts SET state = 'trusted', updated_at = $3 "
                              "WHERE (owner_sub = $1 AND peer_sub = $2) OR (owner_sub = $2 AND peer_sub = $1)",
                              std::move(p));
    if (!done) co_return std::unexpected(done.error());
    co_return TxOutcome{empty_object(), true, "contactAccepted"};
  }
  // Points into this coroutine's own parameters, which stay alive across the awaits in the loop.
  struct Row {
    const std::string* owner;
    const std::string* peer;
    const char* state;
  };
  Row mine{&me, &peer, "pending_out"}, theirs{&peer, &me, "pending_in"};
  // The same order whoever asks, so that two users asking each other at once do not deadlock.
  const bool mine_first = std::pair(me, peer) < std::pair(peer, me);
  // With subjects alice and bob, Alice's request writes (alice, bob) first as her own row. For
  // Bob, (bob, alice) < (alice, bob) is false, so he starts with the peer's row, which is (alice,
  // bob) again. The second transaction therefore waits on the first row instead of holding one the
  // other needs. A row that already exists is left as it is.
  for (const Row& row : mine_first ? std::array{mine, theirs} : std::array{theirs, mine}) {
    std::vector<pg::Param> p{pg::text(std::string_view(*row.owner)), pg::text(std::string_view(*row.peer)),
                             pg::text(std::string_view(row.state)), pg::int8(now)};
    auto done = co_await exec(conn,
                              "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) "
                              "VALUES ($1, $2, $3, $4, $4) ON CONFLICT (owner_sub, peer_sub) DO NOTHING",
                              std::move(p));
    if (!done) co_return std::unexpected(done.error());
  }
  co_return TxOutcome{empty_object(), true, "contactRequest"};
}

boost::asio::awaitable<std::expected<TxOutcome, std::string>> accept_steps(pg::Conn& conn, std::string me,
                                                                          std::string peer) {
  const auto now = tag_unix_now();
  std::vector<pg::Param> params{pg::text(std::string_view(me)), pg::text(std::string_view(peer)), pg::int8(now)};
  // The state test sits in the update itself, so check and change are one atomic step. Two
  // acceptances at once can't both match: the later one finds the row already trusted.
  std::string sql =
      "UPDATE tag_contacts SET state = 'trusted', updated_at = $3 "
      "WHERE owner_sub = $1 AND peer_sub = $2 AND state = 'pending_in'";
  auto updated = co_await conn.query(std::move(sql), std::move(params));
  if (!updated) co_return std::unexpected(updated.error());
  // Zero rows covers every other case: no relation, the caller's own outgoing request, or a
  // contact that is already trusted. Accepting twice therefore gives a conflict the second time.
  if (updated->affected_rows() == 0) co_return TxOutcome{net::json_error(http::status::conflict, "no pending request"), false, ""};
  // The subjects are swapped here: $1 is the peer and $2 the caller, for the opposite direction.
  // The upsert makes that row trusted whether or not it exists; an existing one keeps its
  // created_at.
  std::vector<pg::Param> p{pg::text(std::string_view(peer)), pg::text(std::string_view(me)), pg::int8(now)};
  auto done = co_await exec(conn,
                            "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) "
                            "VALUES ($1, $2, 'trusted', $3, $3) ON CONFLICT (owner_sub, peer_sub) "
                            "DO UPDATE SET state = 'trusted', updated_at = $3",
                            std::move(p));
  if (!done) co_return std::unexpected(done.error());
  co_return TxOutcome{empty_object(), true, "contactAccepted"};
}

enum class Action { Request, Accept };

// Shared front part of both routes. The body is checked before the session is opened, and the
// caller's own tag before the peer's, so a caller without a tag gets the same conflict whatever
// tag was sent.
boost::asio::awaitable<net::Reply> request_or_accept(HubHandle hub, net::RequestContext& ctx, Action action) {
  std::string tag_text;
  if (auto refused = read_tag_body(ctx.request, "ContactReq", {core::required_field("tag", tag_text)})) {
    co_return std::move(*refused);
  }
  auto preparing = action == Action::Request ? tag_session(hub, ctx.request, "contact", 20) : tag_session(hub, ctx.request);
  auto caller = co_await std::move(preparing);
  if (!caller) co_return std::move(caller.error());
  auto& conn = caller->conn;
  const auto& me = caller->sub;
  auto own_reading = tag_of_user(conn, me);
  auto own = co_await std::move(own_reading);
  if (!own) co_return internal_error_response(own.error());
  // The event sent to the peer identifies the caller by tag, so there must be one before anything
  // is written.
  if (!*own) co_return net::json_error(http::status::conflict, "claim a tag first");
  auto tag = core::validate_tag(tag_text);
  if (!tag) {
    // For a request, a malformed tag gets the same 404 as one that is unheld, disabled or without
    // a key. An acceptance reports it as a bad request.
    co_return action == Action::Request ? net::json_error(http::status::not_found, "not found")
                                        : net::json_error(http::status::bad_request, "invalid tag");
  }
  // A request needs a peer who is enabled and has a key. An acceptance looks the tag up in any
  // state, so a request stays acceptable after its sender has disabled the tag.
  auto finding = action == Action::Request ? enabled_tag_owner(conn, *tag) : owner_of(conn, *tag, false);
  auto peer = co_await std::move(finding);
  if (!peer) co_return internal_error_response(peer.error());
  if (action == Action::Request) {
    if (!*peer) co_return net::json_error(http::status::not_found, "not found");
    // Compares subjects, not tag texts. For a pair of the same subject both directions would be
    // one and the same row, which the two-row scheme can't express.
    if (**peer == me) co_return net::json_error(http::status::bad_request, "cannot add yourself");
    auto running = in_transaction(hub, conn, me, **peer, **own, false);
    auto reply = co_await std::move(running);
    co_return reply;
  }
  // The same answer accept_steps gives when no row matches, so an unheld tag and a missing request
  // look alike to the caller.
  if (!*peer) co_return net::json_error(http::status::conflict, "no pending request");
  auto running = in_transaction(hub, conn, me, **peer, **own, true);
  auto reply = co_await std::move(running);
  co_return reply;
}

// Decline and remove: the pair's rows go, both directions, in one statement. A tag nobody holds,
// or one that is neither a contact nor a request, is answered as a removal too: afterwards there
// is no relation either way.
boost::asio::awaitable<net::Reply> forget(HubHandle hub, const net::HttpRequest& req, std::string tag_text) {
  auto preparing = tag_session(hub, req);
  auto caller = co_await std::move(preparing);
  if (!caller) co_return std::move(caller.error());
  auto tag = core::validate_tag(tag_text);
  if (!tag) co_return net::json_error(http::status::bad_request, "invalid tag");
  auto finding = owner_of(caller->conn, *tag, false);
  auto peer = co_await std::move(finding);
  if (!peer) co_return internal_error_response(peer.error());
  // Unlike a malformed tag, which is a 400, a well-formed tag without a holder counts as already
  // removed.
  if (!*peer) co_return empty_object();
  std::vector<pg::Param> p{pg::text(std::string_view(caller->sub)), pg::text(std::string_view(**peer))};
  // A single statement is atomic by itself, so no explicit transaction is needed and one direction
  // can't survive alone. The state isn't looked at: this ends a trusted contact as well as a
  // request sent or received, and deleting zero rows is still a success.
  auto running = tag_query(caller->conn,
                           "DELETE FROM tag_contacts WHERE (owner_sub = $1 AND peer_sub = $2) "
                           "OR (owner_sub = $2 AND peer_sub = $1)",
                           std::move(p));
  auto done = co_await std::move(running);
  if (!done) co_return internal_error_response(done.error());
  co_return empty_object();
}

boost::asio::awaitable<net::Reply> tag_contact_decline_handler(HubHandle hub, net::RequestContext& ctx) {
  std::string tag_text;
  if (auto refused = read_tag_body(ctx.request, "ContactReq", {core::required_field("tag", tag_text)})) {
    co_return std::move(*refused);
  }
  auto running = forget(std::move(hub), ctx.request, std::move(tag_text));
  auto reply = co_await std::move(running);
  co_return reply;
}

boost::asio::awaitable<net::Reply> tag_contact_remove_handler(HubHandle hub, net::RequestContext& ctx) {
  // The tag comes from the path here, where decline reads it from the body; from there on both do
  // the same.
  auto running = forget(std::move(hub), ctx.request, ctx.params["tag"]);
  auto reply = co_await std::move(running);
  co_return reply;
}

boost::asio::awaitable<net::Reply> tag_contacts_list_handler(HubHandle hub, net::RequestContext& ctx) {
  auto preparing = tag_session(hub, ctx.request);
  auto caller = co_await std::move(preparing);
  if (!caller) co_return std::move(caller.error());
  std::vector<pg::Param> params{pg::text(std::string_view(caller->sub))};
  // The inner join leaves out a peer without a row in tag_users. Oldest relations come first, and
  // the tag settles equal timestamps. The peer's subject is selected only for the session lookup
  // and isn't put in the reply.
  std::string sql =
      "SELECT u.tag, c.state, u.pubkey, c.created_at, c.peer_sub FROM tag_contacts c "
      "JOIN tag_users u ON u.user_sub = c.peer_sub WHERE c.owner_sub = $1 ORDER BY c.created_at, u.tag";
  auto rows = co_await caller->conn.query(std::move(sql), std::move(params));
  if (!rows) co_return internal_error_response(rows.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < rows->rows(); ++i) {
    std::string state(rows->text(i, 1));
    bool online = false;
    // Presence is looked up for trusted contacts only. A pending entry always shows online as
    // false, so sending a request doesn't reveal whether the other side is connected. Each lookup
    // takes the registry lock anew.
    if (state == "trusted") {
      auto looking = user_has_live_session(hub, std::string(rows->text(i, 4)));
      online = co_await std::move(looking);
    }
    nlohmann::ordered_json entry;
    entry["online"] = online;
    // A missing key stays a JSON null, distinct from an empty string.
    if (rows->is_null(i, 2)) {
      entry["pubkey"] = nullptr;
    } else {
      entry["pubkey"] = std::string(rows->text(i, 2));
    }
    entry["since"] = rows->int8(i, 3).value_or(0);
    // Stored names become the wire's camel case: pending_in is sent as pendingIn, while trusted
    // passes through unchanged.
    entry["state"] = state == "pending_in" ? "pendingIn" : state == "pending_out" ? "pendingOut" : state;
    entry["tag"] = std::string(rows->text(i, 0));
    list.push_back(std::move(entry));
  }
  co_return net::json_reply(http::status::ok, list);
}

// Drops the closed sessions of the user at `it` (keeping the others' order), and the user's
// entry once none is left; the entry's end when it went. Under the registry lock.
auto prune_tag_sessions(HubState& hub, decltype(HubState::tag_sessions)::iterator it) {
  std::erase_if(it->second, [](const SessionOutbox& o) { return o.closed(); });
  return it->second.empty() ? hub.tag_sessions.erase(it) : it;
}

}  // namespace

boost::asio::awaitable<std::size_t> notify_tag_sessions(HubHandle hub, std::string user_sub, signal::TagEvent event) {
  // Encoded once, before the lock is taken, and the same text goes to each session. An event that
  // can't be encoded reaches nobody and returns 0.
  auto text = signal::encode_tag_event(event);
  if (!text) co_return 0;
  // The guard lives until the coroutine returns, so the session list can't change under the loop
  // below.
  auto guard = co_await hub->tag_sessions_lock.lock();
  auto it = hub->tag_sessions.find(user_sub);
  if (it == hub->tag_sessions.end()) co_return 0;
  // Sessions seen closed go first, and a user left with none leaves the registry.
  it = prune_tag_sessions(*hub, it);
  if (it == hub->tag_sessions.end()) co_return 0;
  std::size_t sent = 0;
  for (const auto& outbox : it->second) {
    // Counts only the outboxes that took the text, so the result can be lower than the number of
    // registered sessions.
    if (outbox.put_text(*text)) ++sent;
  }
  co_return sent;
}

boost::asio::awaitable<bool> user_has_live_session(HubHandle hub, std::string user_sub) {
  // The lock is needed although this looks like a plain query, because closed sessions are removed
  // from the registry on the way.
  auto guard = co_await hub->tag_sessions_lock.lock();
  auto it = hub->tag_sessions.find(user_sub);
  if (it == hub->tag_sessions.end()) co_return false;
  co_return prune_tag_sessions(*hub, it) != hub->tag_sessions.end();
}

boost::asio::awaitable<net::Reply> tag_contact_request_handler(HubHandle hub, net::RequestContext& ctx) {
  // Passes on the inner coroutine, which keeps a reference to ctx, so the context must outlive the
  // returned awaitable.
  return request_or_accept(std::move(hub), ctx, Action::Request);
}

boost::asio::awaitable<net::Reply> tag_contact_accept_handler(HubHandle hub, net::RequestContext& ctx) {
  return request_or_accept(std::move(hub), ctx, Action::Accept);
}

// Each handler captures its own copy of the hub handle, since the reference passed in may be gone
// when a request arrives. The GET and DELETE routes pass 0 where the POST routes pass
// kTagBodyLimit: their input is the path and the session, not a JSON body.
void mount_tag_contact_routes(net::Router& router, const HubHandle& hub) {
  router.route(http::verb::get, "/tag/contacts", [hub](net::RequestContext& ctx) { return tag_contacts_list_handler(hub, ctx); }, 0);
  router.route(http::verb::post, "/tag/contacts/request",
               [hub](net::RequestContext& ctx) { return tag_contact_request_handler(hub, ctx); }, kTagBodyLimit);
  router.route(http::verb::post, "/tag/contacts/accept",
               [hub](net::RequestContext& ctx) { return tag_contact_accept_handler(hub, ctx); }, kTagBodyLimit);
  router.route(http::verb::post, "/tag/contacts/decline",
               [hub](net::RequestContext& ctx) { return tag_contact_decline_handler(hub, ctx); }, kTagBodyLimit);
  router.route(http::verb::delete_, "/tag/contacts/{tag}",
               [hub](net::RequestContext& ctx) { return tag_contact_remove_handler(hub, ctx); }, 0);
}

}  // namespace nilvo::signal_server
