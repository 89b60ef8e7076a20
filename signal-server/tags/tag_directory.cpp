/*
 * Answers the tag directory requests from the tag_users table, keyed by account (user_sub) and by
 * tag. Handlers with a body parse it first, then pass the caller through the guard functions, take
 * a database client and run one or more statements on it; the first step that fails becomes the
 * reply. Claim, check and suggest meet in suggest_free_tags, which turns a text into a fixed
 * candidate list and filters out the tags already held. The stored key decides what a repeated
 * claim may do and whether a tag can be resolved.
 */
#include "signal-server/tags/tag_directory.hpp"

#include "signal-server/rendezvous/session_frames.hpp"
#include "signal-server/tags/tag_guard.hpp"
#include "signal-server/tags/tag_request.hpp"

#include "core/tag.hpp"
#include "core/text.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>

namespace nilvo::signal_server {

namespace http = net::http;
using nlohmann::json;

namespace {

constexpr unsigned kBoolOid = 16;

// The value travels as the text "true" or "false" together with the boolean type id, while
// PostgreSQL's text output spells it "t" or "f"; that is why row_bool compares with "t".
pg::Param boolean(bool v) { return pg::Param{v ? "true" : "false", kBoolOid}; }

bool row_bool(const pg::Result& r, int row, int col) { return r.text(row, col) == "t"; }
// NULL and the empty string both count as no key, the same rule the SQL in tag_resolve_handler
// applies.
bool row_has_key(const pg::Result& r, int row, int col) { return !r.is_null(row, col) && !r.text(row, col).empty(); }

// Base text of the suggestions: steps of the generator before the candidates.
std::string suggestion_base(std::string_view given) {
  // Anything from the first "+" on is dropped; without a "+", find gives npos and substr keeps the
  // whole text.
  auto plus = given.find('+');
  auto text = given.substr(0, plus);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (c >= 0x80) {  // one whole UTF-8 character (or one stray byte) becomes one "_"
      // The lead byte gives the expected length, and the loop shortens it at the first byte that
      // is missing or not a continuation byte. The bytes E2 41 thus count as one stray byte, and
      // the "A" is then read on its own instead of being swallowed.
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
          len = k;
          break;
        }
      }
    }
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A run of other characters yields a single "_", since one is added only when the output
      // does not already end in one: "Ann. Lee" becomes "ann_lee".
      out += static_cast<char>(c);
    } else if (out.empty() || out.back() != '_') {
      out += '_';
    }
    i += len;
  }
  auto trimmed = std::string(core::trim(out, "_"));
  // The order of these steps matters. The "u" goes in front of a leading digit before the cut, so
  // the result stays within 32 characters; the cut can land just after a "_", so trailing ones are
  // removed again; the minimum length is tested last, once nothing can shorten the text further.
  // "7up" gives "u7up", while "7" gives "u7", which is too short and becomes "user".
  if (!trimmed.empty() && trimmed[0] >= '0' && trimmed[0] <= '9') trimmed.insert(trimmed.begin(), 'u');
  if (trimmed.size() > 32) trimmed.resize(32);
  while (!trimmed.empty() && trimmed.back() == '_') trimmed.pop_back();
  if (trimmed.size() < 3) trimmed = "user";
  return trimmed;
}

// One tag_users row as read_profile returns it; pubkey is empty exactly when has_key is false.
struct ProfileRow {
  std::string tag;
  bool enabled = true;
  bool has_key = false;
  std::string pubkey;
};

// The result has two layers: the outer error is a failed query, and an empty optional inside a
// success means the account has no row. Callers must test both before using the row. The column
// numbers below follow the order in the SELECT.
boost::asio::awaitable<std::expected<std::optional<ProfileRow>, std::string>> read_profile(pg::Conn& conn,
                                                                                          const std::string& sub) {
  std::vector<pg::Param> params{pg::text(std::string_view(sub))};
  std::string sql = "SELECT tag, enabled, pubkey FROM tag_users WHERE user_sub = $1";
  auto rows = co_await conn.query(std::move(sql), std::move(params));
  if (!rows) co_return std::unexpected(rows.error());
  if (rows->rows() == 0) co_return std::optional<ProfileRow>();
  co_return ProfileRow{std::string(rows->text(0, 0)), row_bool(*rows, 0, 1), row_has_key(*rows, 0, 2),
                      std::string(rows->is_null(0, 2) ? "" : rows->text(0, 2))};
}

// Builds the 409 for a tag held by someone else. The suggestions are looked up on the client the
// claim already holds, and a failure there turns the reply into a 500.
boost::asio::awaitable<net::HttpResponse> taken_reply(pg::Conn& conn, const std::string& tag) {
  auto suggesting = suggest_free_tags(tag, conn);
  auto suggestions = co_await std::move(suggesting);
  if (!suggestions) co_return internal_error_response(suggestions.error());
  json body;
  body["error"] = "taken";
  body["suggestions"] = *suggestions;
  co_return net::json_reply(http::status::conflict, body);
}

// Steps 9 to 12 of a claim on one client.
boost::asio::awaitable<net::HttpResponse> claim_on(pg::Conn& conn, const std::string& sub, const std::string& tag,
                                                   const std::string& pubkey) {
  const auto now = tag_unix_now();
  bool reread = false;
  // Runs at most twice. The first pass finds the account's row or tries the insert; when the
  // insert adds nothing, the second pass looks again. A row found then came from a concurrent
  // claim by the same account and is judged like any existing row; still no row means the conflict
  // was on the tag, and the loop ends in the "taken" reply.
  for (;;) {
    auto reading = read_profile(conn, sub);
    auto row = co_await std::move(reading);
    if (!row) co_return internal_error_response(row.error());
    if (*row) {
      const auto& have = **row;
      if (have.tag != tag) co_return net::json_error(http::status::conflict, "tag already claimed by this account");
      // A repeated claim never replaces a stored key (that is /tag/key's work), and a claim
      // bringing another key is refused rather than answered as if its key were taken.
      if (have.has_key && !pubkey.empty() && pubkey != have.pubkey) {
        co_return net::json_error(http::status::conflict, kTagOtherKeyText);
      }
      // From here the tag matches and any key sent equals the stored one, so nothing is written.
      // Past this line the row has no key yet, and a claim that brings one fills it in.
      if (have.has_key) co_return tag_profile_json(true, tag, have.enabled, true);
      if (pubkey.empty()) co_return tag_profile_json(true, tag, have.enabled, false);
      std::vector<pg::Param> params{pg::text(std::string_view(sub)), pg::text(std::string_view(pubkey)),
                                    pg::int8(now)};
      std::string sql = "UPDATE tag_users SET pubkey = $2, pubkey_set_at = $3, updated_at = $3 WHERE user_sub = $1";
      auto done = co_await conn.query(std::move(sql), std::move(params));
      if (!done) co_return internal_error_response(done.error());
      co_return tag_profile_json(true, tag, have.enabled, true);
    }
    if (reread) break;
    // Either unique key (the account's or the tag's) makes the insert a no-op; the caller's
    // row is then read once more to tell the two apart.
    std::optional<std::string> key = pubkey.empty() ? std::nullopt : std::optional<std::string>(pubkey);
    // Without a key, both pubkey and pubkey_set_at are stored as NULL, so the timestamp is set
    // only along with a key.
    std::vector<pg::Param> params{pg::text(std::string_view(sub)), pg::text(std::string_view(tag)), pg::text(key),
                                  pg::int8(key ? std::optional<std::int64_t>(now) : std::nullopt), pg::int8(now)};
    std::string sql =
        "INSERT INTO tag_users (user_sub, tag, enabled, pubkey, pubkey_set_at, created_at, updated_at) "
        "VALUES ($1, $2, TRUE, $3, $4, $5, $5) ON CONFLICT DO NOTHING";
    auto inserted = co_await conn.query(std::move(sql), std::move(params));
    if (!inserted) co_return internal_error_response(inserted.error());
    if (inserted->affected_rows() == 1) co_return tag_profile_json(true, tag, true, key.has_value());
    reread = true;
  }
  auto reply = co_await taken_reply(conn, tag);
  co_return reply;
}

// The body is read before the account is checked, so a malformed one is refused without using up a
// "claim" token. An invalid or reserved tag is found after tag_caller and does cost one, but is
// still refused before a database client is taken.
boost::asio::awaitable<net::Reply> tag_claim_handler(HubHandle hub, net::RequestContext& ctx) {
  std::string tag_text, pubkey;
  if (auto refused = read_tag_body(ctx.request, "ClaimReq",
                                   {core::required_field("tag", tag_text), core::default_field("pubkey", pubkey)})) {
    co_return std::move(*refused);
  }
  auto checking = tag_caller(hub, ctx.request, "claim", 10);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  auto tag = core::validate_tag(tag_text);
  if (!tag) co_return net::json_error(http::status::bad_request, tag.error());
  if (core::is_reserved_tag(*tag)) co_return net::json_error(http::status::bad_request, "reserved");
  if (!pubkey.empty() && !valid_pubkey_b64(pubkey)) co_return net::json_error(http::status::bad_request, "invalid pubkey");
  auto conn = co_await tag_db_client(caller->store);
  if (!conn) co_return std::move(conn.error());
  auto reply = co_await claim_on(*conn, caller->sub, *tag, pubkey);
  co_return reply;
}

boost::asio::awaitable<net::Reply> tag_me_handler(HubHandle hub, net::RequestContext& ctx) {
  auto opening = tag_session(hub, ctx.request);
  auto session = co_await std::move(opening);
  if (!session) co_return std::move(session.error());
  auto reading = read_profile(session->conn, session->sub);
  auto row = co_await std::move(reading);
  if (!row) co_return internal_error_response(row.error());
  // An account without a row still gets a 200, with claimed false, an empty tag and enabled true,
  // the same value a new claim stores.
  if (!*row) co_return tag_profile_json(false, "", true, false);
  co_return tag_profile_json(true, (*row)->tag, (*row)->enabled, (*row)->has_key);
}

boost::asio::awaitable<net::Reply> tag_settings_handler(HubHandle hub, net::RequestContext& ctx) {
  bool enabled = false;
  if (auto refused = read_tag_body(ctx.request, "SettingsReq", {core::required_field("enabled", enabled)})) {
    co_return std::move(*refused);
  }
  auto opening = tag_session(hub, ctx.request);
  auto session = co_await std::move(opening);
  if (!session) co_return std::move(session.error());
  std::vector<pg::Param> params{pg::text(std::string_view(session->sub)), boolean(enabled), pg::int8(tag_unix_now())};
  std::string sql = "UPDATE tag_users SET enabled = $2, updated_at = $3 WHERE user_sub = $1";
  auto done = co_await session->conn.query(std::move(sql), std::move(params));
  if (!done) co_return internal_error_response(done.error());
  // PostgreSQL counts matched rows even when the new value equals the old one, so zero means the
  // account has no tag, not that the setting was unchanged.
  if (done->affected_rows() == 0) co_return net::json_error(http::status::conflict, "claim a tag first");
  json body;
  body["enabled"] = enabled;
  co_return net::json_reply(http::status::ok, body);
}

boost::asio::awaitable<net::Reply> tag_check_handler(HubHandle hub, net::RequestContext& ctx) {
  auto param = query_value(ctx.query, "tag");
  if (param.refused) co_return std::move(*param.refused);
  if (!param.value) co_return net::text_reply(http::status::bad_request, "Failed to deserialize query string: missing field `tag`");
  auto checking = tag_caller(hub, ctx.request, "lookup", 30);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  auto tag = core::validate_tag(*param.value);
  if (!tag) co_return net::json_error(http::status::bad_request, tag.error());
  auto conn = co_await tag_db_client(caller->store);
  if (!conn) co_return std::move(conn.error());
  // A reserved tag skips the lookup and falls through to the suggestions, so it is reported like a
  // held one. This agrees with tag_claim_handler, which refuses reserved tags.
  if (!core::is_reserved_tag(*tag)) {
    std::vector<pg::Param> params{pg::text(std::string_view(*tag))};
    std::string sql = "SELECT 1 FROM tag_users WHERE tag = $1";
    auto rows = co_await conn->query(std::move(sql), std::move(params));
    if (!rows) co_return internal_error_response(rows.error());
    if (rows->rows() == 0) co_return net::json_reply(http::status::ok, json{{"available", true}});
  }
  auto suggesting = suggest_free_tags(*tag, *conn);
  auto suggestions = co_await std::move(suggesting);
  if (!suggestions) co_return internal_error_response(suggestions.error());
  co_return net::json_reply(http::status::ok, json{{"available", false}, {"suggestions", *suggestions}});
}

// Uses tag_auth_account because preferred_username is needed for the fallback, and tag_caller
// passes on only the sub. The store check and the rate limit are therefore repeated here, in the
// order tag_caller runs them.
boost::asio::awaitable<net::Reply> tag_suggest_handler(HubHandle hub, net::RequestContext& ctx) {
  auto param = query_value(ctx.query, "base");
  if (param.refused) co_return std::move(*param.refused);
  auto checking = tag_auth_account(hub, ctx.request);
  auto user = co_await std::move(checking);
  if (!user) co_return std::move(user.error());
  auto store = hub->tag_store;
  if (!store) co_return tag_store_missing();
  if (auto refused = tag_rate_limit(store->rate_buckets, user->sub, "lookup", 30)) co_return std::move(*refused);
  auto conn = co_await tag_db_client(store);
  if (!conn) co_return std::move(conn.error());
  std::string base = "user";
  // The base is the query value unless blank, then the part of the username before "@", then
  // "user". A name such as "ann@host" gives "ann"; one that starts with "@" leaves nothing and
  // keeps "user".
  if (param.value && !core::trim(*param.value).empty()) {
    base = *param.value;
  } else if (user->preferred_username) {
    auto name = std::string_view(*user->preferred_username);
    name = name.substr(0, name.find('@'));
    if (!name.empty()) base = std::string(name);
  }
  auto suggesting = suggest_free_tags(base, *conn);
  auto suggestions = co_await std::move(suggesting);
  if (!suggestions) co_return internal_error_response(suggestions.error());
  co_return net::json_reply(http::status::ok, json{{"suggestions", *suggestions}});
}

// Replaces whatever key is stored, unlike a repeated claim. An empty key is refused, so this route
// cannot clear one.
boost::asio::awaitable<net::Reply> tag_set_key_handler(HubHandle hub, net::RequestContext& ctx) {
  std::string pubkey;
  if (auto refused = read_tag_body(ctx.request, "KeyReq", {core::required_field("pubkey", pubkey)})) {
    co_return std::move(*refused);
  }
  auto checking = tag_caller(hub, ctx.request);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  if (pubkey.empty() || !valid_pubkey_b64(pubkey)) co_return net::json_error(http::status::bad_request, "invalid pubkey");
  auto conn = co_await tag_db_client(caller->store);
  if (!conn) co_return std::move(conn.error());
  std::vector<pg::Param> params{pg::text(std::string_view(caller->sub)), pg::text(std::string_view(pubkey)),
                                pg::int8(tag_unix_now())};
  std::string sql = "UPDATE tag_users SET pubkey = $2, pubkey_set_at = $3, updated_at = $3 WHERE user_sub = $1";
  auto done = co_await conn->query(std::move(sql), std::move(params));
  if (!done) co_return internal_error_response(done.error());
  if (done->affected_rows() == 0) co_return net::json_error(http::status::conflict, "claim a tag first");
  co_return net::json_reply(http::status::ok, json::object());
}

boost::asio::awaitable<net::Reply> tag_resolve_handler(HubHandle hub, net::RequestContext& ctx) {
  auto checking = tag_caller(hub, ctx.request, "lookup", 30);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  auto tag = core::validate_tag(ctx.params["tag"]);
  // A malformed tag gets the same 404 as one that is unknown, disabled or without a key, so the
  // reply does not tell these cases apart.
  if (!tag) co_return net::json_error(http::status::not_found, "not found");
  auto conn = co_await tag_db_client(caller->store);
  if (!conn) co_return std::move(conn.error());
  std::vector<pg::Param> params{pg::text(std::string_view(*tag))};
  std::string sql = "SELECT pubkey FROM tag_users WHERE tag = $1 AND enabled AND pubkey IS NOT NULL AND pubkey <> ''";
  auto rows = co_await conn->query(std::move(sql), std::move(params));
  if (!rows) co_return internal_error_response(rows.error());
  if (rows->rows() == 0) co_return net::json_error(http::status::not_found, "not found");
  co_return net::json_reply(http::status::ok, json{{"tag", *tag}, {"pubkey", std::string(rows->text(0, 0))}});
}

}  // namespace

// The order is the order of preference: the plain base, then the suffixes _1 to _9, then ten
// two-digit numbers. It depends on the input alone, so the same text gives the same list each
// time.
std::vector<std::string> tag_suggestion_candidates(std::string_view given) {
  const std::string base = suggestion_base(given);
  std::uint32_t sum = 0;
  // Sums the bytes of the text as given, not of the cleaned base: "bob" sums to 307 and starts at
  // 07, "Bob" sums to 275 and starts at 75. The cast keeps bytes above 0x7F from counting as
  // negative where char is signed.
  for (char c : given) sum += static_cast<unsigned char>(c);
  std::vector<std::string> out;
  out.reserve(20);
  out.push_back(base);
  for (int j = 1; j <= 9; ++j) out.push_back(core::tag_with_suffix(base, "_" + std::to_string(j)));
  for (std::uint32_t m = 0; m < 10; ++m) {
    // The steps add 0 to 63, less than 100, so the ten numbers are distinct. For "bob" they run
    // 07, 14, 21 and on to 70.
    auto n = (sum + 7u * m) % 100u;
    std::string two = n < 10 ? "0" + std::to_string(n) : std::to_string(n);
    out.push_back(core::tag_with_suffix(base, two));
  }
  return out;
}

// conn is held by reference across the query, so the caller must keep it alive until the result
// arrives.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> suggest_free_tags(std::string base,
                                                                                              pg::Conn& conn) {
  auto candidates = tag_suggestion_candidates(base);
  std::erase_if(candidates, [](const std::string& c) { return core::is_reserved_tag(c); });
  std::vector<pg::Param> params{pg::text_array(candidates)};
  // One query covers the whole list. Its rows come back in no set order, so they only fill a set,
  // and the walk over the candidates restores the preference.
  std::string sql = "SELECT tag FROM tag_users WHERE tag = ANY($1)";
  auto rows = co_await conn.query(std::move(sql), std::move(params));
  if (!rows) co_return std::unexpected(rows.error());
  std::unordered_set<std::string> held;
  for (int i = 0; i < rows->rows(); ++i) held.emplace(rows->text(i, 0));
  std::vector<std::string> free;
  for (auto& c : candidates) {
    // Stops at five; when fewer candidates are free, the shorter or even empty list is returned as
    // a success.
    if (free.size() == 5) break;
    if (!held.contains(c)) free.push_back(std::move(c));
  }
  co_return free;
}

net::HttpResponse tag_profile_json(bool claimed, std::string_view tag, bool enabled, bool has_key) {
  json body;
  body["claimed"] = claimed;
  body["tag"] = tag;
  body["enabled"] = enabled;
  body["hasKey"] = has_key;
  return net::json_reply(http::status::ok, body);
}

void mount_tag_directory_routes(net::Router& router, const HubHandle& hub) {
  auto on = [&](http::verb verb, std::string_view path, auto handler, std::optional<std::size_t> limit) {
    // Each route keeps its own copies of hub and handler, because the references captured by the
    // outer lambda end with this function.
    router.route(verb, path, [hub, handler](net::RequestContext& ctx) { return handler(hub, ctx); }, limit);
  };
  on(http::verb::post, "/tag/claim", tag_claim_handler, kTagBodyLimit);
  on(http::verb::get, "/tag/me", tag_me_handler, 0);
  on(http::verb::put, "/tag/settings", tag_settings_handler, kTagBodyLimit);
  on(http::verb::get, "/tag/check", tag_check_handler, 0);
  on(http::verb::get, "/tag/suggest", tag_suggest_handler, 0);
  on(http::verb::post, "/tag/key", tag_set_key_handler, kTagBodyLimit);
  on(http::verb::get, "/tag/resolve/{tag}", tag_resolve_handler, 0);
}

}  // namespace nilvo::signal_server
