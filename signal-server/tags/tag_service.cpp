/*
 * Answers two questions for a live session from the tag tables: may this user enter a room, and
 * what did they miss. A replay gathers contact requests, open offers, accepted offers and
 * undelivered messages into one list, in that order, then encodes each event as text. Rows are
 * marked delivered while the list is gathered, before anything is encoded or sent. Database
 * failures don't reach the session as errors; they become a refusal or an empty replay.
 */
#include "signal-server/tags/tag_service.hpp"

#include "signal-server/tags/tag_offers.hpp"
#include "signal-server/tags/tag_request.hpp"
#include "signal-server/tags/tag_store.hpp"
#include "signal/hub_socket.hpp"

namespace nilvo::signal_server {

namespace {

using Events = std::vector<signal::TagEvent>;

// Appends to `out` group by group and stops at the first failing statement, which can leave `out`
// partly filled; the caller must then discard it. `now` is passed in so that the offer select and
// both updates judge by the same second.
boost::asio::awaitable<std::expected<void, std::string>> collect(pg::Conn& conn, const std::string& sub,
                                                                 std::int64_t now, Events& out) {
  // Contact requests have no delivered mark, so they are told again on each subscription for as
  // long as the row stays 'pending_in'.
  std::vector<pg::Param> p1{pg::text(std::string_view(sub))};
  auto requests_q = tag_query(conn,
      "SELECT u.tag FROM tag_contacts c JOIN tag_users u ON u.user_sub = c.peer_sub WHERE c.owner_sub = $1 AND "
      "c.state = 'pending_in' ORDER BY c.created_at, u.tag",
      std::move(p1));
  auto requests = co_await std::move(requests_q);
  if (!requests) co_return std::unexpected(requests.error());
  for (int i = 0; i < requests->rows(); ++i) {
    signal::TagEvent e;
    e.kind = "contactRequest";
    e.from = std::string(requests->text(i, 0));
    out.push_back(std::move(e));
  }
  // Offers already 'delivered' are selected as well, so an unanswered offer comes back on each
  // subscription until it is answered, canceled or expired.
  std::vector<pg::Param> p2{pg::text(std::string_view(sub)), pg::int8(now)};
  auto offers_q = tag_query(conn,
      "SELECT o.id, u.tag, u.pubkey, o.files_json, o.total_bytes, o.expires_at FROM tag_offers o JOIN tag_users u ON "
      "u.user_sub = o.sender_sub WHERE o.recipient_sub = $1 AND o.state IN ('created','delivered') AND o.expires_at > $2 "
      "ORDER BY o.created_at, o.id",
      std::move(p2));
  auto offers = co_await std::move(offers_q);
  if (!offers) co_return std::unexpected(offers.error());
  std::vector<std::string> offer_ids;
  for (int i = 0; i < offers->rows(); ++i) {
    signal::TagEvent e;
    e.kind = "offer";
    e.id = std::string(offers->text(i, 0));
    e.from = std::string(offers->text(i, 1));
    // `pubkey` is nullable: a sender without one is sent with an empty key rather than dropped.
    e.key = offers->is_null(i, 2) ? "" : std::string(offers->text(i, 2));
    auto files = parse_offer_files(offers->text(i, 3));
    // A summary that can't be read leaves the file list empty; the offer still goes out with its
    // id, sender and total.
    if (files) e.files = std::move(*files);
    auto total = offers->int8(i, 4).value_or(0);
    // Clamped before the cast, because a negative total would wrap: -1 would become
    // 18446744073709551615.
    e.total_bytes = total < 1 ? 0 : static_cast<std::uint64_t>(total);
    e.expires_at = offers->int8(i, 5).value_or(0);
    offer_ids.push_back(e.id);
    out.push_back(std::move(e));
  }
  if (!offer_ids.empty()) {
    // Only the offers replayed here become delivered.
    std::vector<pg::Param> p3{pg::text(std::string_view(sub)), pg::int8(now), pg::text_array(offer_ids)};
    // The state is tested again because the row may have changed since the select. Without that
    // test, an offer canceled in between would be set back to 'delivered'.
    auto marked_q = tag_query(conn,
        "UPDATE tag_offers SET state = 'delivered', updated_at = $2 WHERE recipient_sub = $1 AND state = 'created' "
        "AND expires_at > $2 AND id = ANY($3)",
        std::move(p3));
    auto marked = co_await std::move(marked_q);
    if (!marked) co_return std::unexpected(marked.error());
  }
  std::vector<pg::Param> p4{pg::text(std::string_view(sub))};
  // Nothing is marked here: an accepted offer is replayed to its sender until it leaves that
  // state, so a sender who was offline at the accept still gets the room.
  auto accepted_q = tag_query(conn,
      "SELECT o.id, u.tag, o.room_token FROM tag_offers o JOIN tag_users u ON u.user_sub = o.recipient_sub WHERE "
      "o.sender_sub = $1 AND o.state = 'accepted' ORDER BY o.updated_at, o.id",
      std::move(p4));
  auto accepted = co_await std::move(accepted_q);
  if (!accepted) co_return std::unexpected(accepted.error());
  for (int i = 0; i < accepted->rows(); ++i) {
    signal::TagEvent e;
    e.kind = "offerAccepted";
    e.id = std::string(accepted->text(i, 0));
    e.from = std::string(accepted->text(i, 1));
    e.room = accepted->is_null(i, 2) ? "" : std::string(accepted->text(i, 2));
    out.push_back(std::move(e));
  }
  std::vector<pg::Param> p5{pg::text(std::string_view(sub)), pg::int8(kTagReplayMessages)};
  auto messages_q = tag_query(conn,
      "SELECT m.id, u.tag, m.body, m.created_at FROM tag_messages m JOIN tag_users u ON u.user_sub = m.sender_sub "
      "WHERE m.recipient_sub = $1 AND m.delivered_at IS NULL ORDER BY m.seq DESC LIMIT $2",
      std::move(p5));
  auto messages = co_await std::move(messages_q);
  if (!messages) co_return std::unexpected(messages.error());
  std::vector<std::string> message_ids;
  // The select takes the newest rows first so that LIMIT drops the oldest; walking backwards
  // restores sending order. With 250 undelivered messages, seq 1 to 250, it returns 250 down to
  // 51, and the loop emits 51 up to 250. With no rows, `i` starts at -1 and the loop is skipped.
  for (int i = messages->rows() - 1; i >= 0; --i) {
    signal::TagEvent e;
    e.kind = "message";
    e.id = std::string(messages->text(i, 0));
    e.from = std::string(messages->text(i, 1));
    e.body = std::string(messages->text(i, 2));
    e.ts = messages->int8(i, 3).value_or(0);
    message_ids.push_back(e.id);
    out.push_back(std::move(e));
  }
  if (!message_ids.empty()) {
    // Only the messages replayed here are delivered; older ones wait for a read or the next
    // subscription.
    std::vector<pg::Param> p6{pg::text(std::string_view(sub)), pg::int8(now), pg::text_array(message_ids)};
    // The `delivered_at IS NULL` test keeps the first delivery time if another session marked the
    // same message meanwhile.
    auto marked_q = tag_query(conn,
        "UPDATE tag_messages SET delivered_at = $2 WHERE recipient_sub = $1 AND delivered_at IS NULL AND id = ANY($3)",
        std::move(p6));
    auto marked = co_await std::move(marked_q);
    if (!marked) co_return std::unexpected(marked.error());
  }
  co_return std::expected<void, std::string>();
}

// Holds no state but the store. Each call takes its own connection, so calls for different
// sessions share nothing else here.
class PgTagService final : public TagService {
 public:
  explicit PgTagService(std::shared_ptr<TagStore> store) : store_(std::move(store)) {}

  // Refuses unless exactly one accepted offer carries this room token and its recipient is still
  // enabled. A failed connection or query also refuses, so a database outage closes tag rooms
  // instead of opening them.
  boost::asio::awaitable<bool> authorize_room(std::string user_sub, signal::Role role, std::string code) override {
    auto conn = co_await tag_db_client(store_);
    if (!conn) co_return false;
    std::vector<pg::Param> params{pg::text(std::string_view(code))};
    auto rows_q = tag_query(*conn,
        "SELECT o.sender_sub, o.recipient_sub FROM tag_offers o JOIN tag_users s ON s.user_sub = o.sender_sub JOIN "
        "tag_users r ON r.user_sub = o.recipient_sub WHERE o.room_token = $1 AND o.state = 'accepted' AND r.enabled",
        std::move(params));
    auto rows = co_await std::move(rows_q);
    if (!rows || rows->rows() != 1) co_return false;
    // The role picks the column: the offer's sender may enter only as Sender, and the recipient
    // only in the other role. Being a party to the offer is not enough.
    co_return (role == signal::Role::Sender ? rows->text(0, 0) : rows->text(0, 1)) == user_sub;
  }

  boost::asio::awaitable<std::vector<std::string>> replay(std::string user_sub) override {
    auto conn = co_await tag_db_client(store_);
    if (!conn) co_return std::vector<std::string>{};
    Events events;
    auto collecting = collect(*conn, user_sub, store_->now(), events);
    auto done = co_await std::move(collecting);
    std::vector<std::string> texts;
    // Events gathered before the failure are dropped with the rest. Offers marked by then are not
    // lost, since the next replay selects delivered ones too.
    if (!done) co_return texts;
    for (auto& e : events) {
      e.replay = true;
      auto text = signal::encode_tag_event(e);
      // A message larger than a client reads would end its connection, and with it the events
      // after it in this replay, already counted as delivered: such a row (no client can write
      // one: bodies are bounded) is left out and the others go.
      if (text && text->size() <= signal::kMaxIncomingMessage) texts.push_back(std::move(*text));
    }
    co_return texts;
  }

 private:
  // Shared ownership keeps the store, and with it the housekeeping task, alive as long as this
  // service.
  std::shared_ptr<TagStore> store_;
};

}  // namespace

std::shared_ptr<TagService> make_tag_service(std::shared_ptr<TagStore> store) {
  return std::make_shared<PgTagService>(std::move(store));
}

}  // namespace nilvo::signal_server
