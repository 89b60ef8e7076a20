/*
 * Runs file offers between accounts as rows in tag_offers that move from created to delivered,
 * then to accepted, declined or canceled, and from accepted to done. Creation checks the request,
 * inserts the row in a transaction and pushes an event; listing returns the offers still open and
 * marks incoming ones delivered. The four answer routes share one handler, where a single
 * conditional UPDATE decides whether a move is allowed. Events go out only after the row has
 * changed, so a client that reacts at once finds the new state. File lists are stored as JSON text
 * and read back with the same record reader as the request body.
 */
#include "signal-server/tags/tag_offers.hpp"

#include "signal-server/hub_config.hpp"
#include "signal-server/rendezvous/session_frames.hpp"
#include "signal-server/tags/tag_contacts.hpp"
#include "signal-server/tags/tag_guard.hpp"
#include "signal-server/tags/tag_request.hpp"

#include "core/catalog_names.hpp"
#include "core/strict_json.hpp"
#include "core/tag.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace nilvo::signal_server {

namespace http = net::http;
using nlohmann::json;

namespace {

// Upper bound for totals and expiry times, which are stored as signed 64-bit numbers.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Counts the bytes that do not continue a UTF-8 character, meaning those whose top two bits are
// not 10. Example: "é" is C3 A9; C3 counts, A9 does not, giving 1. It does not validate: a string
// of stray continuation bytes counts as 0.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Both fields are required. It serves the request body and the stored text alike, so a change to
// the format here also affects rows already written.
core::JsonResult<signal::TagFile> read_offer_file(const core::JsonNode& v) {
  signal::TagFile f;
  auto read = core::read_struct(v, {.name = "OfferFile"}, {core::required_field("n", f.n), core::required_field("s", f.s)});
  if (!read) return std::unexpected(read.error());
  return f;
}

// For statements whose rows and row count do not matter: only success or the error text comes
// back. The connection is held by reference and must outlive the awaited call.
boost::asio::awaitable<std::expected<void, std::string>> exec(pg::Conn& conn, const char* sql,
                                                              std::vector<pg::Param> params = {}) {
  auto running = tag_query(conn, sql, std::move(params));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>();
}

// Everything insert_offer needs, worked out beforehand: total and expires are already capped to
// the signed range. One now serves for both limits and both timestamps, so they cannot disagree.
struct NewOffer {
  std::string id, me, recipient, summary;
  std::int32_t count = 0;
  std::int64_t total = 0, now = 0, expires = 0;
};

// Steps inside the creation's transaction: the sender's row locked, the two limits, the row.
boost::asio::awaitable<std::expected<std::optional<net::HttpResponse>, std::string>> insert_offer(pg::Conn& conn,
                                                                                                   const NewOffer& o) {
  // A second creation by the same sender waits here until the first commits or rolls back, and
  // then counts its row. Without the lock, two requests could both count one below the limit and
  // both insert.
  std::vector<pg::Param> lock{pg::text(std::string_view(o.me))};
  auto locked = co_await exec(conn, "SELECT 1 FROM tag_users WHERE user_sub = $1 FOR UPDATE", std::move(lock));
  if (!locked) co_return std::unexpected(locked.error());
  std::vector<pg::Param> mine{pg::text(std::string_view(o.me)), pg::int8(o.now)};
  // An accepted offer holds its slot whatever its expiry, until it leaves that state; an
  // unanswered one holds it only until it expires.
  std::string sql =
      "SELECT COUNT(*) FROM tag_offers WHERE sender_sub = $1 AND (state = 'accepted' OR "
      "(state IN ('created','delivered') AND expires_at > $2))";
  auto outstanding = co_await conn.query(std::move(sql), std::move(mine));
  if (!outstanding) co_return std::unexpected(outstanding.error());
  // The new offer is not counted yet, so reaching the limit is already too many.
  if (outstanding->int8(0, 0).value_or(0) >= kOfferMaxOutstanding) {
    co_return net::json_error(http::status::conflict, "too many outstanding offers");
  }
  // Here only unanswered, unexpired offers count, from any sender: accepting or declining one
  // makes room in the inbox.
  std::vector<pg::Param> theirs{pg::text(std::string_view(o.recipient)), pg::int8(o.now)};
  sql = "SELECT COUNT(*) FROM tag_offers WHERE recipient_sub = $1 AND state IN ('created','delivered') AND expires_at > $2";
  auto pending = co_await conn.query(std::move(sql), std::move(theirs));
  if (!pending) co_return std::unexpected(pending.error());
  if (pending->int8(0, 0).value_or(0) >= kOfferMaxPending) {
    co_return net::json_error(http::status::too_many_requests, "recipient inbox full");
  }
  std::vector<pg::Param> row{pg::text(std::string_view(o.id)), pg::text(std::string_view(o.me)),
                             pg::text(std::string_view(o.recipient)), pg::text(std::string_view(o.summary)),
                             pg::int4(o.count), pg::int8(o.total), pg::int8(o.now), pg::int8(o.expires)};
  // $7 fills both created_at and updated_at. The room token stays null until the offer is
  // accepted.
  auto inserted = co_await exec(conn,
                                "INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, "
                                "total_bytes, state, room_token, created_at, updated_at, expires_at) VALUES "
                                "($1, $2, $3, $4, $5, $6, 'created', NULL, $7, $7, $8)",
                                std::move(row));
  if (!inserted) co_return std::unexpected(inserted.error());
  // Three outcomes: an error is a database failure, a filled optional is a refusal to send on, and
  // this empty optional means the row is in. The caller must roll back after the first two and
  // commit after the third.
  co_return std::optional<net::HttpResponse>();
}

// Refusals come in a fixed order: body, sign-in and rate, the caller's tag, the recipient, the
// files. All of them precede the transaction, so they can return without a rollback; only the two
// limits are checked inside it.
boost::asio::awaitable<net::Reply> tag_offer_create_handler(HubHandle hub, net::RequestContext& ctx) {
  std::string to;
  std::vector<signal::TagFile> files;
  std::uint64_t declared = 0;
  // The callback writes to files by reference while the body is read, and only once the whole list
  // has parsed.
  auto files_field = core::custom_field("files", true, [&](const core::JsonNode& v) -> std::expected<void, core::JsonError> {
    auto list = core::json_list<signal::TagFile>(v, read_offer_file);
    if (!list) return std::unexpected(list.error());
    files = std::move(*list);
    return {};
  });
  // totalBytes may be left out; declared then stays 0 and the sum of the sizes takes over.
  if (auto refused = read_tag_body(ctx.request, "OfferCreateReq",
                                   {core::required_field("to", to), files_field, core::default_field("totalBytes", declared)})) {
    co_return std::move(*refused);
  }
  auto opening = tag_session(hub, ctx.request, "offer", 20);
  auto session = co_await std::move(opening);
  if (!session) co_return std::move(session.error());
  auto& conn = session->conn;
  const auto& me = session->sub;
  std::vector<pg::Param> own_params{pg::text(std::string_view(me))};
  std::string sql = "SELECT tag, pubkey FROM tag_users WHERE user_sub = $1";
  auto own = co_await conn.query(std::move(sql), std::move(own_params));
  if (!own) co_return internal_error_response(own.error());
  if (own->rows() == 0) co_return net::json_error(http::status::conflict, "claim a tag first");
  const std::string my_tag(own->text(0, 0));
  // The sender may have no key; the event then carries an empty one. The recipient, by contrast,
  // must have a key to be found below.
  const std::string my_key = own->is_null(0, 1) ? "" : std::string(own->text(0, 1));
  auto tag = core::validate_tag(to);
  if (!tag) co_return net::json_error(http::status::not_found, "not found");
  std::vector<pg::Param> owner_params{pg::text(std::string_view(*tag))};
  // An unknown tag, a disabled account and one without a key all give no row, hence the same 404
  // as a malformed tag.
  sql = "SELECT user_sub FROM tag_users WHERE tag = $1 AND enabled AND pubkey IS NOT NULL AND pubkey <> ''";
  auto owner = co_await conn.query(std::move(sql), std::move(owner_params));
  if (!owner) co_return internal_error_response(owner.error());
  if (owner->rows() == 0) co_return net::json_error(http::status::not_found, "not found");
  NewOffer offer;
  offer.me = me;
  offer.recipient = std::string(owner->text(0, 0));
  // Compares account subjects after the lookup, since the request only carries a tag.
  if (offer.recipient == me) co_return net::json_error(http::status::bad_request, "cannot send to yourself");
  if (files.empty() || files.size() > kOfferMaxFiles) co_return net::json_error(http::status::bad_request, "invalid file count");
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    // The name limit is in characters, not bytes, so a name in a non-Latin script gets the same
    // length as one in ASCII.
    auto n = scalar_count(f.n);
    if (n == 0 || n > kOfferMaxName) co_return net::json_error(http::status::bad_request, "invalid file name");
    // Adds without wrapping. With sum 5 below the maximum and a size of 10, 10 > 5 holds and the
    // sum sticks at the maximum. A wrapped sum would come out small and understate the total.
    sum = f.s > UINT64_MAX - sum ? UINT64_MAX : sum + f.s;
  }
  // The recipient would land these names: they pass the same rules as a peer's catalog. A
  // declared total below the sizes' sum is raised to it below, not refused.
  if (auto problem = core::offer_files_problem_of(files)) {
    co_return net::json_error(http::status::bad_request, *problem);
  }
  offer.summary = offer_files_json(files);
  // The limit applies to the JSON text as stored, so field names, quotes and escapes count as well
  // as the names.
  if (offer.summary.size() > kOfferSummaryMax) co_return net::json_error(http::status::bad_request, "files summary too large");
  // Sizes 70 and 50 with 100 declared give 120; with 200 declared, 200 stands. The cap comes
  // before the cast, since a larger unsigned value would turn negative.
  offer.total = static_cast<std::int64_t>(std::min<std::uint64_t>(std::max(declared, sum), kI64Max));
  offer.now = session->store->now();
  offer.id = random_hex_id();
  const auto ttl = tag_offer_ttl_secs();
  // Tested by subtraction because now + ttl could itself overflow, which is undefined for signed
  // numbers. With now 1000 and a ttl of 600 the result is 1600; near the top it stays at the
  // maximum.
  offer.expires = offer.now > kI64Max - ttl ? kI64Max : offer.now + ttl;
  offer.count = static_cast<std::int32_t>(files.size());

  // The row lock taken in insert_offer lasts until the transaction ends. Without an explicit
  // transaction it would be released as soon as its own SELECT finished.
  auto started = co_await exec(conn, "START TRANSACTION");
  if (!started) co_return internal_error_response(started.error());
  auto inserting = insert_offer(conn, offer);
  auto inserted = co_await std::move(inserting);
  if (!inserted || *inserted) {
    // Needed for a refusal as well as for an error, so that the connection does not leave here
    // with a transaction open. The rollback's own result is dropped: the first failure is the one
    // to report.
    auto rolled = co_await exec(conn, "ROLLBACK");
    (void)rolled;
    if (!inserted) co_return internal_error_response(inserted.error());
    co_return std::move(**inserted);
  }
  auto committed = co_await exec(conn, "COMMIT");
  if (!committed) co_return internal_error_response(committed.error());

  // Only after the commit, as a recipient who answered earlier would not find the row.
  auto looking = user_has_live_session(hub, offer.recipient);
  if (co_await std::move(looking)) {
    signal::TagEvent event;
    event.kind = "offer";
    event.id = offer.id;
    event.from = my_tag;
    event.files = files;
    // The raised and capped total, the same figure as in the row, not the one the client declared.
    event.total_bytes = static_cast<std::uint64_t>(offer.total);
    event.key = my_key;
    event.expires_at = offer.expires;
    auto notifying = notify_tag_sessions(hub, offer.recipient, std::move(event));
    auto sent = co_await std::move(notifying);
    if (sent > 0) {  // delivered only when a session took it
      std::vector<pg::Param> mark{pg::text(std::string_view(offer.id)), pg::int8(offer.now)};
      // The recipient may have answered between the push and this statement; the test on created
      // keeps an accepted offer from falling back to delivered.
      auto marked = co_await exec(conn, "UPDATE tag_offers SET state = 'delivered', updated_at = $2 WHERE id = $1 AND state = 'created'",
                                  std::move(mark));
      (void)marked;
    }
  }
  co_return net::json_reply(http::status::ok, json{{"expiresAt", offer.expires}, {"offerId", offer.id}});
}

// No bucket is passed, so listing is not rate limited.
boost::asio::awaitable<net::Reply> tag_offers_list_handler(HubHandle hub, net::RequestContext& ctx) {
  auto opening = tag_session(hub, ctx.request);
  auto session = co_await std::move(opening);
  if (!session) co_return std::move(session.error());
  auto& conn = session->conn;
  // One clock reading for all three statements, so an offer that expires during the request is
  // treated alike in each.
  const auto now = session->store->now();
  std::vector<pg::Param> in_params{pg::text(std::string_view(session->sub)), pg::int8(now)};
  // isContact looks at the recipient's own contact row: whether the caller trusts the sender, not
  // the reverse.
  std::string sql =
      "SELECT o.id, u.tag, u.pubkey, o.files_json, o.total_bytes, o.created_at, o.expires_at, EXISTS (SELECT 1 FROM "
      "tag_contacts c WHERE c.owner_sub = o.recipient_sub AND c.peer_sub = o.sender_sub AND c.state = 'trusted') "
      "FROM tag_offers o JOIN tag_users u ON u.user_sub = o.sender_sub WHERE o.recipient_sub = $1 AND o.state IN "
      "('created','delivered') AND o.expires_at > $2 ORDER BY o.created_at, o.id";
  auto in = co_await conn.query(std::move(sql), std::move(in_params));
  if (!in) co_return internal_error_response(in.error());
  json incoming = json::array();
  for (int i = 0; i < in->rows(); ++i) {
    // A stored list that does not parse is shown as empty, so one bad row does not fail the whole
    // listing.
    auto files = parse_offer_files(in->text(i, 3));
    json entry;
    entry["createdAt"] = in->int8(i, 5).value_or(0);
    entry["expiresAt"] = in->int8(i, 6).value_or(0);
    entry["files"] = signal::encode_tag_files(files ? *files : std::vector<signal::TagFile>{});
    entry["from"] = std::string(in->text(i, 1));
    entry["fromKey"] = in->is_null(i, 2) ? json(nullptr) : json(std::string(in->text(i, 2)));
    entry["id"] = std::string(in->text(i, 0));
    // PostgreSQL writes a true boolean as "t" in text form.
    entry["isContact"] = in->text(i, 7) == "t";
    entry["totalBytes"] = in->int8(i, 4).value_or(0);
    incoming.push_back(std::move(entry));
  }
  // Marking frees no inbox slot, since the pending limit counts created and delivered alike.
  // Unlike the mark after a push, a failure here fails the request.
  if (!incoming.empty()) {
    std::vector<pg::Param> mark{pg::text(std::string_view(session->sub)), pg::int8(now)};
    auto marked = co_await exec(conn,
                                "UPDATE tag_offers SET state = 'delivered', updated_at = $2 WHERE recipient_sub = $1 "
                                "AND state = 'created' AND expires_at > $2",
                                std::move(mark));
    if (!marked) co_return internal_error_response(marked.error());
  }
  std::vector<pg::Param> out_params{pg::text(std::string_view(session->sub)), pg::int8(now)};
  // Accepted offers stay listed past their expiry, so the sender can still pick up the room;
  // unanswered ones vanish when they expire.
  sql = "SELECT o.id, u.tag, o.total_bytes, o.state, o.room_token FROM tag_offers o JOIN tag_users u ON u.user_sub = "
        "o.recipient_sub WHERE o.sender_sub = $1 AND (o.state = 'accepted' OR (o.state IN ('created','delivered') AND "
        "o.expires_at > $2)) ORDER BY o.created_at, o.id";
  auto out = co_await conn.query(std::move(sql), std::move(out_params));
  if (!out) co_return internal_error_response(out.error());
  json outgoing = json::array();
  for (int i = 0; i < out->rows(); ++i) {
    std::string state(out->text(i, 3));
    json entry;
    entry["id"] = std::string(out->text(i, 0));
    entry["room"] = state == "accepted" && !out->is_null(i, 4) ? json(std::string(out->text(i, 4))) : json(nullptr);
    entry["state"] = state;
    entry["to"] = std::string(out->text(i, 1));
    entry["totalBytes"] = out->int8(i, 2).value_or(0);
    outgoing.push_back(std::move(entry));
  }
  co_return net::json_reply(http::status::ok, json{{"incoming", std::move(incoming)}, {"outgoing", std::move(outgoing)}});
}

// Selects the statement, its parameters and the events in act_handler.
enum class Act { Accept, Decline, Cancel, Complete };

// Accepting with alsoTrust: both contact rows in one transaction, so that trust is never left
// one-sided; true when both were written.
boost::asio::awaitable<bool> trust_both(pg::Conn& conn, const std::string& me, const std::string& sender,
                                        std::int64_t now) {
  auto started = co_await exec(conn, "START TRANSACTION");
  if (!started) co_return false;
  bool ok = true;
  // One pass per direction: first the caller trusting the sender, then the reverse. An existing
  // contact row in whatever state is turned to trusted and keeps its created_at.
  for (const auto& [owner, peer] : {std::pair{me, sender}, std::pair{sender, me}}) {
    std::vector<pg::Param> p{pg::text(std::string_view(owner)), pg::text(std::string_view(peer)), pg::int8(now)};
    auto done = co_await exec(conn,
                              "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) VALUES "
                              "($1, $2, 'trusted', $3, $3) ON CONFLICT (owner_sub, peer_sub) DO UPDATE SET state = "
                              "'trusted', updated_at = $3",
                              std::move(p));
    if (!done) {
      ok = false;
      break;
    }
  }
  // After a failed statement PostgreSQL accepts nothing more in the transaction but its end, hence
  // the early break. A failed COMMIT also yields false, so no one is told of trust that was not
  // stored.
  auto ending = co_await exec(conn, ok ? "COMMIT" : "ROLLBACK");
  co_return ok && ending.has_value();
}

boost::asio::awaitable<net::Reply> act_handler(HubHandle hub, net::RequestContext& ctx, Act act) {
  bool also_trust = false;
  // Only accepting has a body to read; the other actions leave the request body unparsed.
  if (act == Act::Accept) {
    if (auto refused = read_tag_body(ctx.request, "OfferAcceptReq", {core::default_field("alsoTrust", also_trust)})) {
      co_return std::move(*refused);
    }
  }
  auto opening = tag_session(hub, ctx.request);
  auto session = co_await std::move(opening);
  if (!session) co_return std::move(session.error());
  auto& conn = session->conn;
  const auto& me = session->sub;
  const auto now = session->store->now();
  const std::string id = ctx.params["id"];
  // $1 is the offer and $2 the caller in every statement. Accepting adds a token as $3, which
  // makes the time $4; for the others the time is $3. The time is therefore appended after the
  // switch, and a new parameter must keep to this order.
  std::vector<pg::Param> params{pg::text(std::string_view(id)), pg::text(std::string_view(me))};
  std::string sql;
  switch (act) {
    case Act::Accept:
      params.push_back(pg::text(std::string_view("t#" + random_hex_id())));
      // Accepting twice is harmless: if the first call stored token A, a second one brings token
      // B, but COALESCE keeps A and returns it. The expiry is tested only for the first
      // acceptance, so a repeat still gets its room later on.
      sql = "UPDATE tag_offers SET state = 'accepted', room_token = COALESCE(room_token, $3), updated_at = $4 WHERE id = "
            "$1 AND recipient_sub = $2 AND ((state IN ('created','delivered') AND expires_at > $4) OR state = "
            "'accepted') RETURNING sender_sub, room_token";
      break;
    case Act::Decline:
      // Expiry is not tested, so a late refusal still goes through while the offer is in a pending
      // state.
      sql = "UPDATE tag_offers SET state = 'declined', updated_at = $3 WHERE id = $1 AND recipient_sub = $2 AND state "
            "IN ('created','delivered') RETURNING sender_sub";
      break;
    case Act::Cancel:
      // A pending offer only, also one past its expiry that housekeeping has not marked yet; the
      // recipient is told of every withdrawal.
      sql = "UPDATE tag_offers SET state = 'canceled', updated_at = $3 WHERE id = $1 AND sender_sub = $2 AND state IN "
            "('created','delivered') RETURNING recipient_sub";
      break;
    case Act::Complete:
      // Once, by either party: a second close finds the offer done and is answered 409.
      sql = "UPDATE tag_offers SET state = 'done', updated_at = $3 WHERE id = $1 AND state = 'accepted' AND "
            "(sender_sub = $2 OR recipient_sub = $2)";
      break;
  }
  params.push_back(pg::int8(now));
  // Test and change are one statement, so of a decline and a cancel arriving together only one
  // finds the pending state; the other changes no row and gets the 409.
  auto changed = co_await conn.query(std::move(sql), std::move(params));
  if (!changed) co_return internal_error_response(changed.error());
  // Zero rows covers an unknown id, someone else's offer, a wrong state and, for accepting, an
  // expired one; the reply does not say which.
  if (changed->affected_rows() == 0) co_return net::json_error(http::status::conflict, "offer not available");
  // Must return before the column reads below, because this statement has no RETURNING clause.
  if (act == Act::Complete) co_return net::json_reply(http::status::ok, json::object());
  // The party to notify: the sender when accepting or declining, the recipient when canceling.
  const std::string other(changed->text(0, 0));
  auto own_reading = tag_of_user(conn, me);
  auto own = co_await std::move(own_reading);
  if (!own) co_return internal_error_response(own.error());
  signal::TagEvent event;
  event.id = id;
  // A caller without a tag is not refused here, as the offer has already changed; the event then
  // has an empty from.
  event.from = own->value_or("");
  // The recipient's own sessions learn of the answer too: another window or device of the same
  // account drops the offer instead of keeping one it can no longer answer.
  if (act == Act::Accept || act == Act::Decline) {
    signal::TagEvent answered;
    answered.kind = "offerAnswered";
    answered.id = id;
    answered.from = event.from;
    answered.body = act == Act::Accept ? "accepted" : "declined";
    auto telling = notify_tag_sessions(hub, me, std::move(answered));
    co_await std::move(telling);
  }
  if (act != Act::Accept) {
    event.kind = act == Act::Decline ? "offerDeclined" : "offerCanceled";
    auto notifying = notify_tag_sessions(hub, other, std::move(event));
    co_await std::move(notifying);
    co_return net::json_reply(http::status::ok, json::object());
  }
  const std::string room(changed->text(0, 1));
  if (also_trust) {
    // The acceptance already stands, so a failure to store the trust does not undo it or change
    // the reply; the sender just gets no contactAccepted event.
    auto trusting = trust_both(conn, me, other, now);
    if (co_await std::move(trusting)) {
      signal::TagEvent accepted;
      accepted.kind = "contactAccepted";
      accepted.from = event.from;
      auto notifying = notify_tag_sessions(hub, other, std::move(accepted));
      co_await std::move(notifying);
    }
  }
  event.kind = "offerAccepted";
  event.room = room;
  auto notifying = notify_tag_sessions(hub, other, std::move(event));
  co_await std::move(notifying);
  // Lets the accepting client know whether the sender is connected to join the room; the
  // acceptance holds either way.
  auto looking = user_has_live_session(hub, other);
  bool online = co_await std::move(looking);
  co_return net::json_reply(http::status::ok, json{{"room", room}, {"senderOnline", online}});
}

}  // namespace

// Writes compact text such as [{"n":"a.txt","s":12}], with the fields in insertion order; no files
// give []. Invalid UTF-8 in a name is replaced by U+FFFD, where the library's default would throw.
std::string offer_files_json(const std::vector<signal::TagFile>& files) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json entry;
    entry["n"] = f.n;
    entry["s"] = f.s;
    list.push_back(std::move(entry));
  }
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Inverse of offer_files_json. Text that is not strict JSON and JSON of the wrong shape both come
// back as an error text, the latter with the path of the offending value.
std::expected<std::vector<signal::TagFile>, std::string> parse_offer_files(std::string_view text) {
  auto node = core::parse_json_strict(text);
  if (!node) return std::unexpected(node.error().text());
  auto list = core::json_list<signal::TagFile>(*node, read_offer_file);
  if (!list) return std::unexpected(list.error().text_with_path());
  return std::move(*list);
}

// Not a coroutine itself: it hands on the awaitable of act_handler, so the context must stay alive
// until that has finished. The three below work the same way.
boost::asio::awaitable<net::Reply> tag_offer_accept_handler(HubHandle hub, net::RequestContext& ctx) {
  return act_handler(std::move(hub), ctx, Act::Accept);
}
boost::asio::awaitable<net::Reply> tag_offer_decline_handler(HubHandle hub, net::RequestContext& ctx) {
  return act_handler(std::move(hub), ctx, Act::Decline);
}
boost::asio::awaitable<net::Reply> tag_offer_cancel_handler(HubHandle hub, net::RequestContext& ctx) {
  return act_handler(std::move(hub), ctx, Act::Cancel);
}
boost::asio::awaitable<net::Reply> tag_offer_complete_handler(HubHandle hub, net::RequestContext& ctx) {
  return act_handler(std::move(hub), ctx, Act::Complete);
}

void mount_tag_offer_routes(net::Router& router, const HubHandle& hub) {
  // Has its own body limit of 256 KiB, since this request carries the file list.
  router.route(http::verb::post, "/tag/offers", [hub](net::RequestContext& ctx) { return tag_offer_create_handler(hub, ctx); },
               256 * 1024);
  router.route(http::verb::get, "/tag/offers", [hub](net::RequestContext& ctx) { return tag_offers_list_handler(hub, ctx); }, 0);
  using Handler = boost::asio::awaitable<net::Reply> (*)(HubHandle, net::RequestContext&);
  const std::pair<const char*, Handler> acts[] = {{"/tag/offers/{id}/accept", tag_offer_accept_handler},
                                                   {"/tag/offers/{id}/decline", tag_offer_decline_handler},
                                                   {"/tag/offers/{id}/cancel", tag_offer_cancel_handler},
                                                   {"/tag/offers/{id}/complete", tag_offer_complete_handler}};
  for (const auto& [path, handler] : acts) {
    // The handler pointer is captured by value because the table is local and gone once mounting
    // returns.
    router.route(http::verb::post, path, [hub, handler](net::RequestContext& ctx) { return handler(hub, ctx); },
                 kTagBodyLimit);
  }
}

}  // namespace nilvo::signal_server
