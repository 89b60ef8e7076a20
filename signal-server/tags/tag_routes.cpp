/*
 * Serves the caller's profile key and puts the whole set of tag routes on the router. A request
 * for the key passes authentication, the store check and the rate limit before it takes a database
 * connection, so a refused one costs no connection. The key itself is settled by the database: an
 * insert that yields to an existing row, followed by a read of whatever row is there.
 */
#include "signal-server/tags/tag_routes.hpp"

#include "signal-server/tags/tag_contacts.hpp"
#include "signal-server/tags/tag_directory.hpp"
#include "signal-server/tags/tag_guard.hpp"
#include "signal-server/tags/tag_messages.hpp"
#include "signal-server/tags/tag_offers.hpp"

#include "core/crypto.hpp"

#include <nlohmann/json.hpp>

namespace nilvo::signal_server {

namespace http = net::http;

namespace {

// The stored key of the caller's row: made on the first request, the same on every later one.
boost::asio::awaitable<net::HttpResponse> profile_key_reply(pg::Conn& conn, const std::string& sub) {
  // A fresh candidate is drawn on each request and is normally discarded. When two first requests
  // race, ON CONFLICT lets one insert win and the other do nothing, and both then read the
  // winner's key.
  auto candidate = core::random_array<32>();
  std::vector<pg::Param> insert_params{pg::text(std::string_view(sub)), pg::bytea(candidate)};
  // Must stay after the parameters are built: wiped any earlier, the array would put 32 zero bytes
  // in the row.
  core::secure_zero(candidate);
  std::string insert = "INSERT INTO profile_keys (user_sub, key) VALUES ($1, $2) ON CONFLICT (user_sub) DO NOTHING";
  auto inserted = co_await conn.query(std::move(insert), std::move(insert_params));
  if (!inserted) co_return internal_error_response(inserted.error());
  // The key must be read back, since the insert does not tell whether the candidate or an older
  // key is the stored one.
  std::vector<pg::Param> select_params{pg::text(std::string_view(sub))};
  std::string select = "SELECT key, gen FROM profile_keys WHERE user_sub = $1";
  auto rows = co_await conn.query(std::move(select), std::move(select_params));
  if (!rows) co_return internal_error_response(rows.error());
  if (rows->rows() != 1) {
    co_return internal_error_response("expected one profile_keys row, found " + std::to_string(rows->rows()));
  }
  // BYTEA in the server's hex output form: "\x" and two digits per byte.
  auto stored = rows->text(0, 0);
  auto gen = rows->int8(0, 1);
  // The range check makes the later cast to 32 bits lossless; a null `gen` is refused here as
  // well.
  if (!stored.starts_with("\\x") || !gen || *gen < INT32_MIN || *gen > INT32_MAX) {
    co_return internal_error_response("unreadable profile_keys row");
  }
  // Decoding and encoding again proves that the text after the "\x" prefix is hex before it
  // reaches the client.
  auto bytes = core::hex_decode(stored.substr(2));
  if (!bytes) co_return internal_error_response("unreadable profile_keys row");
  nlohmann::json body;
  body["gen"] = static_cast<std::int32_t>(*gen);
  body["key"] = core::hex_encode(*bytes);
  core::secure_zero(*bytes);
  co_return net::json_reply(http::status::ok, body);
}

}  // namespace

boost::asio::awaitable<net::Reply> tag_profile_key_handler(HubHandle hub, net::RequestContext& ctx) {
  auto checking = tag_auth_user(hub, ctx.request);
  auto user = co_await std::move(checking);
  if (!user) co_return std::move(user.error());
  auto store = hub->tag_store;
  if (!store) co_return tag_store_missing();
  if (auto refused = tag_rate_limit(store->rate_buckets, *user, "profilekey", 10)) co_return std::move(*refused);
  auto conn = co_await tag_db_client(store);
  if (!conn) co_return std::move(conn.error());
  auto reply = co_await profile_key_reply(*conn, *user);
  co_return reply;
}

void mount_tag_routes(net::Router& router, const HubHandle& hub) {
  // The lambda holds its own copy of the hub handle and passes it by value into the coroutine.
  // `ctx` is passed by reference, so it must outlive the handler's waits.
  router.route(http::verb::get, "/tag/profile-key",
               [hub](net::RequestContext& ctx) { return tag_profile_key_handler(hub, ctx); });
  mount_tag_directory_routes(router, hub);
  mount_tag_contact_routes(router, hub);
  mount_tag_message_routes(router, hub);
  mount_tag_offer_routes(router, hub);
}

}  // namespace nilvo::signal_server
