// The owner's share routes: POST and GET /storage/share, DELETE and PATCH /storage/share/{token}.
#include "signal-server/storage/cloud_share_routes.hpp"

#include "signal-server/storage/cloud.hpp"
#include "signal-server/storage/cloud_share.hpp"
#include "signal-server/tags/tag_request.hpp"

#include <limits>

namespace nilvo::signal_server {

namespace http = net::http;

namespace {

// Serves the owner's side of sharing from rows of cloud_shares: create, list, revoke and update.
// Handlers with a body parse it first, then each one settles who is calling through cloud_caller
// before it runs a statement. List, revoke and update match on owner_sub, so another account's
// token gets the same 404 as an unknown one. Password, expiry and download limit are nullable
// columns: a zero or an empty password from the caller ends up as NULL, meaning none. Numbers are
// capped at this constant because the columns are written as signed 64-bit values.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// now + secs, capped at 2^63 - 1.
std::int64_t expiry_after(std::uint64_t secs) {
  const std::uint64_t now = unix_now();
  // Capping secs first keeps kI64Max - capped from wrapping around, and the comparison then
  // detects an overflow without computing the sum. With now = 1000, secs = 60 gives 1060; secs =
  // 2^64 - 1 is capped to kI64Max, the difference is 0, and the result is kI64Max.
  const std::uint64_t capped = std::min(secs, kI64Max);
  return static_cast<std::int64_t>(now > kI64Max - capped ? kI64Max : now + capped);
}

// password_columns fills both members, and a default-constructed value leaves both empty, which
// stands for a share without a password. The two belong together: a hash can't be checked without
// the salt it was made with.
struct PasswordColumns {
  std::optional<core::Bytes> salt;
  std::optional<core::Bytes> hash;
};

// Takes a salt from new_share_salt on each call, so a changed password never reuses the stored
// salt column. The password itself goes no further than the hash call.
PasswordColumns password_columns(const std::string& password) {
  auto salt = new_share_salt();
  auto hash = share_password_hash(salt, core::as_bytes(password));
  return {core::Bytes(salt.begin(), salt.end()), core::Bytes(hash.begin(), hash.end())};
}

// Keeps "no value" apart from "zero bytes": an empty optional becomes a default Param, while an
// empty byte string still goes through pg::bytea.
pg::Param bytea_or_null(const std::optional<core::Bytes>& bytes) {
  if (!bytes) return pg::Param{};
  return pg::bytea(*bytes);
}

// The base of share links: NILVO_CLOUD_PUBLIC_URL when set; else this hub as the request
// reached it (its Host field, when that is a plain host and port) and "/storage", so that a
// self-hosted hub never hands out links to another service.
std::string share_url(const CloudState& cloud, const net::HttpRequest& req, std::string_view token) {
  // The configured base is followed by "/s/", without the "/storage" that the hub's own route has.
  if (!cloud.public_url.empty()) return cloud.public_url + "/s/" + std::string(token);
  const std::string_view host = req[http::field::host];
  const bool plain = !host.empty() && host.size() <= 255 && host.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") == std::string_view::npos;
  return (plain ? "http://" + std::string(host) : std::string()) + "/storage/s/" + std::string(token);
}

// Whether the item to share is stored: a folder holds something at any depth (one level is
// asked), a file's object exists. A store failure other than "not found" lets the share be made.
boost::asio::awaitable<std::optional<net::HttpResponse>> shared_item_missing(CloudState& cloud, const std::string& sub,
                                                                            const std::string& path, bool dir) {
  if (dir) {
    auto listing = cloud.store->list_dir(StorePath::from_key(user_storage_prefix(sub) + "/" + path));
    auto listed = co_await std::move(listing);
    // An empty listing can't tell a missing folder from an empty one, so both get the same 404. A
    // failed listing skips this branch and counts as present.
    if (listed && listed->prefixes.empty() && listed->objects.empty()) {
      co_return net::json_error(http::status::not_found, "no such folder (or it is empty)");
    }
    co_return std::nullopt;
  }
  auto heading = cloud.store->head(object_key(sub, path));
  auto head = co_await std::move(heading);
  if (!head && head.error().not_found) co_return net::json_error(http::status::not_found, "no such file");
  co_return std::nullopt;
}

// The caller's checks, then a database client.
struct CallerDb {
  // Handlers keep pointers to the user and the connection in here, so the object has to live in
  // their coroutine until the last query is done.
  CloudCaller caller;
  pg::Conn conn;
};
// The gate is checked before a connection is asked for, so a refused caller costs no database
// client. The error side is a finished reply that handlers return unchanged.
boost::asio::awaitable<std::expected<CallerDb, net::HttpResponse>> caller_with_db(HubHandle hub, const net::HttpRequest& req,
                                                                                 CloudGate gate) {
  auto calling = cloud_caller(std::move(hub), req, gate);
  auto caller = co_await std::move(calling);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  auto connecting = cloud_db_client(*caller->cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(cloud_api_error_reply(conn.error()));
  co_return CallerDb{std::move(*caller), std::move(*conn)};
}

}  // namespace

// NULL gives nullopt, which callers read as "not set". The text \x0aff gives the two bytes 0a and
// ff. Text without the \x prefix or with bad hex gives an empty string rather than nullopt, so it
// isn't mistaken for NULL.
std::optional<core::Bytes> bytea_column(const pg::Result& rows, int row, int col) {
  if (rows.is_null(row, col)) return std::nullopt;
  auto text = rows.text(row, col);
  if (!text.starts_with("\\x")) return core::Bytes{};
  auto bytes = core::hex_decode(text.substr(2));
  if (!bytes) return core::Bytes{};
  return std::move(*bytes);
}

// read_tag_body fills r through the listed references and returns a value only when it refuses the
// body. A missing dir keeps its false, and missing optional fields stay nullopt.
std::expected<ShareReq, net::HttpResponse> read_share_req(const net::HttpRequest& req) {
  ShareReq r;
  if (auto refused = read_tag_body(req, "ShareReq",
                                   {core::required_field("path", r.path), core::default_field("dir", r.dir),
                                    core::optional_field("password", r.password),
                                    core::optional_field("expiresSecs", r.expires_secs),
                                    core::optional_field("maxDownloads", r.max_downloads)})) {
    return std::unexpected(std::move(*refused));
  }
  return r;
}

// All fields are optional because the update handler needs to tell an absent field (keep the
// stored value) from a zero or empty one (clear it).
std::expected<ShareUpdateReq, net::HttpResponse> read_share_update_req(const net::HttpRequest& req) {
  ShareUpdateReq r;
  if (auto refused = read_tag_body(req, "ShareUpdateReq",
                                   {core::optional_field("expiresSecs", r.expires_secs),
                                    core::optional_field("maxDownloads", r.max_downloads),
                                    core::optional_field("password", r.password)})) {
    return std::unexpected(std::move(*refused));
  }
  return r;
}

// Runs from cheap to costly: body, caller, path, store lookup, and a database client last, so no
// connection is held while the store is asked. This is why it calls cloud_caller itself instead of
// caller_with_db.
boost::asio::awaitable<net::Reply> storage_share_create_handler(HubHandle hub, net::RequestContext& ctx) {
  auto read = read_share_req(ctx.request);
  if (!read) co_return std::move(read.error());
  const auto& [path, dir, password, expires_secs, max_downloads] = *read;
  auto calling = cloud_caller(hub, ctx.request, CloudGate::PaidPlan);
  auto caller = co_await std::move(calling);
  if (!caller) co_return std::move(caller.error());
  auto cloud = caller->cloud;
  const auto* user = &caller->user;
  auto normal = validate_cloud_path(path, false);
  if (!normal) co_return net::json_error(http::status::bad_request, normal.error());
  auto looking = shared_item_missing(*cloud, user->sub, *normal, dir);
  if (auto missing = co_await std::move(looking)) co_return std::move(*missing);
  auto token = new_share_token();
  PasswordColumns pass;
  // An empty password counts as none, leaving both columns NULL instead of storing the hash of an
  // empty string.
  if (password && !password->empty()) pass = password_columns(*password);
  std::optional<std::int64_t> expires_at;
  if (expires_secs && *expires_secs != 0) expires_at = expiry_after(*expires_secs);
  std::optional<std::int64_t> limit;
  // The minimum is taken before the cast; a value above 2^63 - 1 would otherwise turn negative.
  // Zero leaves the limit unset.
  if (max_downloads && *max_downloads != 0) limit = static_cast<std::int64_t>(std::min(*max_downloads, kI64Max));
  auto connecting = cloud_db_client(*cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return cloud_api_error_reply(conn.error());
  auto created_at = static_cast<std::int64_t>(unix_now());
  // is_dir travels as text and is cast to boolean by the statement. The columns downloads and
  // revoked aren't named, so they start at their table defaults.
  auto inserting = tag_query(*conn,
                       "INSERT INTO cloud_shares (token, owner_sub, path, is_dir, pass_salt, pass_hash, expires_at, "
                       "max_downloads, created_at) VALUES ($1,$2,$3,$4::boolean,$5,$6,$7,$8,$9)",
                       {pg::text(std::string_view(token)), pg::text(std::string_view(user->sub)), pg::text(std::string_view(*normal)), pg::text(std::string_view(dir ? "true" : "false")),
                        bytea_or_null(pass.salt), bytea_or_null(pass.hash), pg::int8(expires_at), pg::int8(limit),
                        pg::int8(created_at)});
  auto inserted = co_await std::move(inserting);
  if (!inserted) co_return cloud_api_error_reply(StorageError::internal("share insert: " + inserted.error()));
  nlohmann::json body;
  body["token"] = token;
  body["url"] = share_url(*cloud, ctx.request, token);
  co_return net::json_reply(http::status::ok, body);
}

// Listing and revoking ask only for CloudGate::SignedIn, whereas creating and updating ask for
// CloudGate::PaidPlan.
boost::asio::awaitable<net::Reply> storage_share_list_handler(HubHandle hub, net::RequestContext& ctx) {
  auto calling = caller_with_db(hub, ctx.request, CloudGate::SignedIn);
  auto caller = co_await std::move(calling);
  if (!caller) co_return std::move(caller.error());
  auto cloud = caller->caller.cloud;
  const auto* user = &caller->caller.user;
  auto* conn = &caller->conn;
  // Selects whether a hash exists, never the hash or salt, so neither can reach the reply. The
  // newest 500 shares are returned, revoked ones included.
  auto selecting = tag_query(*conn,
                       "SELECT token, path, is_dir, pass_hash IS NOT NULL, expires_at, max_downloads, downloads, "
                       "created_at, revoked FROM cloud_shares WHERE owner_sub = $1 ORDER BY created_at DESC LIMIT 500",
                       {pg::text(std::string_view(user->sub))});
  auto rows = co_await std::move(selecting);
  nlohmann::json shares = nlohmann::json::array();
  if (rows) {
    // Passes NULL on as JSON null, so a client can tell "no expiry" or "no limit" from a number.
    auto opt_int = [&](int r, int c) { return rows->is_null(r, c) ? nlohmann::json(nullptr) : nlohmann::json(rows->int8(r, c).value_or(0)); };
    for (int r = 0; r < rows->rows(); ++r) {
      nlohmann::json info;
      auto token = std::string(rows->text(r, 0));
      info["token"] = token;
      info["url"] = share_url(*cloud, ctx.request, token);
      info["path"] = std::string(rows->text(r, 1));
      // PostgreSQL writes booleans as "t" and "f" in text form.
      info["isDir"] = rows->text(r, 2) == "t";
      info["hasPassword"] = rows->text(r, 3) == "t";
      info["expiresAt"] = opt_int(r, 4);
      info["maxDownloads"] = opt_int(r, 5);
      info["downloads"] = rows->int8(r, 6).value_or(0);
      info["createdAt"] = rows->int8(r, 7).value_or(0);
      info["revoked"] = rows->text(r, 8) == "t";
      shares.push_back(std::move(info));
    }
  }
  nlohmann::json body;
  body["shares"] = std::move(shares);
  co_return net::json_reply(http::status::ok, body);
}

// Sets a flag and keeps the row, so the share still shows up in the owner's list. The statement
// doesn't test revoked, so revoking twice matches the row again and answers ok both times.
boost::asio::awaitable<net::Reply> storage_share_revoke_handler(HubHandle hub, net::RequestContext& ctx) {
  auto calling = caller_with_db(hub, ctx.request, CloudGate::SignedIn);
  auto caller = co_await std::move(calling);
  if (!caller) co_return std::move(caller.error());
  auto cloud = caller->caller.cloud;
  const auto* user = &caller->caller.user;
  auto* conn = &caller->conn;
  auto updating = tag_query(*conn, "UPDATE cloud_shares SET revoked = TRUE WHERE token = $1 AND owner_sub = $2",
                      {pg::text(std::string_view(ctx.params.at("token"))), pg::text(std::string_view(user->sub))});
  auto updated = co_await std::move(updating);
  if (!updated) co_return cloud_api_error_reply(StorageError::internal("revoke: " + updated.error()));
  if (updated->affected_rows() != 1) co_return net::json_error(http::status::not_found, "no such share");
  co_return net::json_reply(http::status::ok, nlohmann::json{{"ok", true}});
}

// Loads the row, lays the request's fields over it and writes all four columns back. An absent
// field keeps its stored value, a zero or empty password clears it, and anything else replaces it.
boost::asio::awaitable<net::Reply> storage_share_update_handler(HubHandle hub, net::RequestContext& ctx) {
  auto read = read_share_update_req(ctx.request);
  if (!read) co_return std::move(read.error());
  const auto& [expires_secs, max_downloads, password] = *read;
  auto calling = caller_with_db(hub, ctx.request, CloudGate::PaidPlan);
  auto caller = co_await std::move(calling);
  if (!caller) co_return std::move(caller.error());
  auto cloud = caller->caller.cloud;
  const auto* user = &caller->caller.user;
  auto* conn = &caller->conn;
  const auto& token = ctx.params.at("token");
  auto loading = tag_query(*conn,
                     "SELECT pass_salt, pass_hash, expires_at, max_downloads FROM cloud_shares "
                     "WHERE token = $1 AND owner_sub = $2 AND revoked = FALSE",
                     {pg::text(std::string_view(token)), pg::text(std::string_view(user->sub))});
  auto current = co_await std::move(loading);
  if (!current) co_return cloud_api_error_reply(StorageError::internal("share load: " + current.error()));
  if (current->rows() != 1) co_return net::json_error(http::status::not_found, "no such share");
  // The stored salt and hash are loaded so that an update without a password can write them back
  // unchanged.
  PasswordColumns pass{bytea_column(*current, 0, 0), bytea_column(*current, 0, 1)};
  if (password) pass = password->empty() ? PasswordColumns{} : password_columns(*password);
  std::optional<std::int64_t> expires_at = current->is_null(0, 2) ? std::nullopt : current->int8(0, 2);
  // A new expiry counts from now, not from the old expiry or the creation time: 3600 sent at
  // 1000000 gives 1003600.
  if (expires_secs) expires_at = *expires_secs == 0 ? std::nullopt : std::optional(expiry_after(*expires_secs));
  std::optional<std::int64_t> limit = current->is_null(0, 3) ? std::nullopt : current->int8(0, 3);
  if (max_downloads) {
    limit = *max_downloads == 0 ? std::nullopt : std::optional(static_cast<std::int64_t>(std::min(*max_downloads, kI64Max)));
  }
  // Tests revoked again, so a share revoked since the load above stays untouched and the reply is
  // a 404.
  auto updating = tag_query(*conn,
                      "UPDATE cloud_shares SET pass_salt = $3, pass_hash = $4, expires_at = $5, max_downloads = $6 "
                      "WHERE token = $1 AND owner_sub = $2 AND revoked = FALSE",
                      {pg::text(std::string_view(token)), pg::text(std::string_view(user->sub)), bytea_or_null(pass.salt), bytea_or_null(pass.hash),
                       pg::int8(expires_at), pg::int8(limit)});
  auto updated = co_await std::move(updating);
  if (!updated) co_return cloud_api_error_reply(StorageError::internal("share update: " + updated.error()));
  if (updated->affected_rows() != 1) co_return net::json_error(http::status::not_found, "no such share");
  co_return net::json_reply(http::status::ok, nlohmann::json{{"ok", true}});
}

void mount_cloud_share_routes(net::Router& router, const HubHandle& hub) {
  // Each lambda captures its own copy of the hub handle, because the reference passed in need not
  // outlive this call. The routes without a body get a body limit of 0.
  router.route(http::verb::post, "/storage/share",
               [hub](net::RequestContext& ctx) { return storage_share_create_handler(hub, ctx); }, kCloudJsonBodyLimit);
  router.route(http::verb::get, "/storage/share",
               [hub](net::RequestContext& ctx) { return storage_share_list_handler(hub, ctx); }, 0);
  router.route(http::verb::delete_, "/storage/share/{token}",
               [hub](net::RequestContext& ctx) { return storage_share_revoke_handler(hub, ctx); }, 0);
  router.route(http::verb::patch, "/storage/share/{token}",
               [hub](net::RequestContext& ctx) { return storage_share_update_handler(hub, ctx); }, kCloudJsonBodyLimit);
  mount_share_page_routes(router, hub);
}

}  // namespace nilvo::signal_server
