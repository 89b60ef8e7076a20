// POST /admin/forget: erases one account's traces from the live sessions, the session history
// (anonymised, or deleted with "hard"), the monthly archives and the tag service's tables.
//
// The steps run in that order, each acting only on data that still carries the subject, so a
// request repeated after a failure finishes the job. The hosted storage is purged also when the
// history step failed; a failed history or tag step ends the request with its text. A hub
// without a session history has no history to erase, which fails the history step.

#include "signal-server/admin/admin.hpp"

#include "signal-server/history/archive.hpp"
#include "signal-server/history/session_store.hpp"
#include "signal-server/tags/tag_store.hpp"

#include "core/strict_json.hpp"
#include "signal-server/storage/cloud.hpp"
#include "signal-server/storage/cloud_store.hpp"
#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"

#include <boost/beast/http/status.hpp>

#include <cctype>

namespace nilvo::signal_server {

namespace http = net::http;
using nlohmann::json;

namespace {

// 65,536 bytes, the body limit given to the streamed route below.
constexpr std::size_t kForgetMaxBody = 64 * 1024;

net::HttpResponse text(http::status status, std::string_view body) { return net::text_reply(status, body); }

}  // namespace

std::expected<ForgetRequest, net::HttpResponse> read_forget_request(const net::HttpRequest& req) {
  auto type = req.find(http::field::content_type);
  // A request without a Content-Type gets an empty type, which matches neither accepted form and
  // ends in 415.
  std::string_view content_type = type == req.end() ? std::string_view() : std::string_view(type->value());
  // Parameters after the semicolon are cut off before comparing: "Application/JSON; charset=utf-8"
  // becomes "application/json" after the lowering below. Without a semicolon find returns npos,
  // and substr keeps the whole text.
  std::string essence(core::trim_ascii(content_type.substr(0, content_type.find(';'))));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& c : essence) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Types with a JSON suffix pass as well, for example "application/problem+json".
  const bool json_type =
      essence == "application/json" || (essence.starts_with("application/") && essence.ends_with("+json"));
  if (!json_type) {
    return std::unexpected(text(http::status::unsupported_media_type,
                                "Expected request with `Content-Type: application/json`"));
  }
  auto node = core::parse_json_strict(req.body());
  if (!node) {
    return std::unexpected(text(http::status::bad_request,
                                "Failed to parse the request body as JSON: " + node.error().text()));
  }
  ForgetRequest out;
  // Held as an optional so that the field may be missing; a missing one means false, which
  // anonymises and does not delete.
  std::optional<bool> hard;
  auto ok = core::read_struct(*node, {"ForgetReq"},
                              {core::required_field("user_sub", out.user_sub), core::optional_field("hard", hard)});
  if (!ok) {
    return std::unexpected(text(http::status::unprocessable_entity,
                                "Failed to deserialize the JSON body into the target type: " + ok.error().text()));
  }
  out.hard = hard.value_or(false);
  return out;
}

// Edits the entries in place under live_lock for the whole pass. An entry whose user_sub has been
// cleared no longer matches, so a second call for the same subject does not count it again.
std::size_t scrub_live_sessions(HubState& hub, const std::string& sub) {
  std::lock_guard lock(hub.live_lock);
  std::size_t n = 0;
  for (auto& [id, s] : hub.live_sessions) {
    if (!s.user_sub || *s.user_sub != sub) continue;
    s.user_sub.reset();
    s.username.reset();
    s.city.reset();
    s.rungs.reset();
    s.ip.clear();
    ++n;
  }
  return n;
}

// Rows that are no object, or whose user_sub is missing or not a string, are kept as they are. A
// replaced row has a null user_sub, so a later pass keeps it too and counts no new change.
ArchiveEdit forget_row_filter(const json& row, const std::string& sub, bool hard) {
  if (!row.is_object()) return ArchiveEdit::keep();
  auto it = row.find("user_sub");
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>() != sub) return ArchiveEdit::keep();
  if (hard) return ArchiveEdit::drop();
  json copy = row;
  // Assigning through the key also creates members the row did not have, so an anonymised row
  // carries all five as null. These are the same fields as in the UPDATE of erase_user_history;
  // change both together.
  for (const char* key : {"user_sub", "username", "ip", "city", "rungs"}) copy[key] = nullptr;
  return ArchiveEdit::replace(copy.dump());
}

namespace {

// The history rows of the subject, deleted or anonymised; the count or the failure text.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> erase_user_history(HistoryStore store,
                                                                                     std::string sub, bool hard) {
  auto connecting = history_store(store);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(conn.error());
  // Both statements take the subject as the bound parameter $1 and not as part of the SQL text.
  // After the UPDATE user_sub is NULL, so repeating the request finds no such rows and reports 0.
  std::string sql = hard ? "DELETE FROM sessions WHERE user_sub = $1"
                         : "UPDATE sessions SET user_sub = NULL, username = NULL, ip = NULL, city = NULL, "
                           "rungs = NULL WHERE user_sub = $1";
  auto running = conn->query(std::move(sql), {pg::text(std::string_view(sub))});
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected("erase failed: " + done.error());
  co_return done->affected_rows();
}

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> scrub_user_archives(
    std::optional<std::filesystem::path> dir, std::string sub, bool hard) {
  // A store without an archive directory has no archives to edit, which is a success with 0 rows.
  if (!dir) co_return 0;
  // The job owns copies of the directory, subject and mode, so it does not depend on this
  // coroutine's frame while it runs elsewhere.
  auto job = [dir = *dir, sub, hard]() -> std::expected<std::uint64_t, std::string> {
    auto n = rewrite_session_archives(dir, [&](const json& row) { return forget_row_filter(row, sub, hard); });
    if (!n) return std::unexpected("archive erase failed: " + n.error().text);
    return *n;
  };
  // Rewriting files is handed to the blocking pool so that it does not stall the coroutine's
  // thread. An exception from the task becomes an error text, giving the caller one way of failing
  // to handle.
  try {
    auto running = runtime::run_blocking(std::move(job));
    auto result = co_await std::move(running);
    co_return result;
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("archive erase task: ") + e.what());
  }
}

boost::asio::awaitable<std::expected<void, std::string>> erase_user_tags(HubHandle hub, std::string sub) {
  {
    // The guard lives in this inner block, so the lock is released before the database is
    // contacted and is not held across the queries.
    auto locking = hub->tag_sessions_lock.lock();
    auto guard = co_await std::move(locking);
    hub->tag_sessions.erase(sub);  // ends the account's live tag subscriptions
  }
  auto connecting = tag_db_client(hub->tag_store);
  auto conn = co_await std::move(connecting);
  if (!conn) {
    const auto status = conn.error().result();
    co_return std::unexpected("nilvotag db unavailable (" + std::to_string(static_cast<unsigned>(status)) + " " +
                              std::string(http::obsolete_reason(status)) + ")");
  }
  // Contacts, offers and messages go when the subject is on either side, so the other party's copy
  // of the row disappears as well. The first failing statement ends the loop; a repeated request
  // runs all five again, and those already done simply match no rows.
  for (const char* sql : {"DELETE FROM tag_users WHERE user_sub = $1",
                          "DELETE FROM tag_contacts WHERE owner_sub = $1 OR peer_sub = $1",
                          "DELETE FROM tag_offers WHERE sender_sub = $1 OR recipient_sub = $1",
                          "DELETE FROM tag_messages WHERE sender_sub = $1 OR recipient_sub = $1",
                          "DELETE FROM profile_keys WHERE user_sub = $1"}) {
    auto running = conn->query(std::string(sql), {pg::text(std::string_view(sub))});
    auto done = co_await std::move(running);
    if (!done) co_return std::unexpected(done.error());
  }
  co_return std::expected<void, std::string>{};
}

// The two counts cover different things: objects are the stored items removed, rows the database
// rows deleted, summed over the statements.
struct CloudPurge {
  std::uint64_t objects = 0;
  std::uint64_t rows = 0;
};

// Every object under the account's prefix (staged parts included), then its usage, traffic,
// share and stored upload-session rows.
boost::asio::awaitable<std::expected<CloudPurge, std::string>> purge_user_cloud(std::shared_ptr<CloudState> cloud,
                                                                               std::string sub) {
  CloudPurge out;
  // Objects are removed before the database is touched, so a failed removal returns with the
  // account's rows still in place, and a repeated request lists what is left.
  auto listing = cloud->store->list(StorePath::from_key(user_storage_prefix(sub)));
  auto objects = co_await std::move(listing);
  if (!objects) co_return std::unexpected("list: " + objects.error().text);
  for (const auto& object : *objects) {
    auto removing = cloud->store->remove(object.location);
    auto removed = co_await std::move(removing);
    // An object that has vanished since the listing counts as removed; treating it as an error
    // would stop the purge over something already gone.
    if (!removed && !removed.error().not_found) {
      co_return std::unexpected("delete " + object.location.location() + ": " + removed.error().text);
    }
    ++out.objects;
  }
  auto connecting = cloud_db_client(*cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(conn.error().text);
  std::vector<std::string> statements{"DELETE FROM cloud_usage WHERE user_sub = $1",
                                      "DELETE FROM cloud_traffic WHERE user_sub = $1",
                                      "DELETE FROM cloud_shares WHERE owner_sub = $1"};
  // Open uploads are stored once the first upload has made their table.
  auto probing = conn->query("SELECT to_regclass('cloud_upload_sessions') IS NOT NULL");
  // to_regclass gives NULL for a table that does not exist, so the probe answers false where a
  // direct DELETE would fail. PostgreSQL writes a true boolean as "t" in text form.
  auto probe = co_await std::move(probing);
  if (!probe) co_return std::unexpected(probe.error());
  if (probe->rows() > 0 && probe->text(0, 0) == "t") {
    statements.emplace_back("DELETE FROM cloud_upload_sessions WHERE owner_sub = $1");
  }
  for (const auto& sql : statements) {
    auto running = conn->query(sql, {pg::text(std::string_view(sub))});
    auto done = co_await std::move(running);
    if (!done) co_return std::unexpected(done.error());
    out.rows += done->affected_rows();
  }
  co_return out;
}

boost::asio::awaitable<net::Reply> admin_forget_handler(HubHandle hub, net::RequestContext& ctx) {
  // The body is read as the route's input, before any token is looked at (as every admin
  // route's extractors run first); nothing is read from a store before the check has passed.
  auto reading = net::read_whole_body(*ctx.body);
  auto body = co_await std::move(reading);
  if (!body) co_return net::body_refusal(body.error());
  // The parser expects the body inside the request, but on this route it arrives as a stream, so a
  // copy of the request is filled with the text just read.
  net::HttpRequest with_body = ctx.request;
  with_body.body() = std::move(*body);
  auto req = read_forget_request(with_body);
  if (!req) co_return std::move(req.error());
  // An unset erasure token is answered before the gate, so such a request is not counted as a
  // failed attempt against the address.
  if (!hub->erasure_token) co_return text(http::status::unauthorized, "admin: erasure disabled");
  if (auto gate = admin_gate(*hub, ctx, {&hub->erasure_token}); !gate) co_return std::move(gate.error());
  // Trimming comes before the emptiness test, so a subject of nothing but spaces is refused before
  // any data is changed. The trimmed form is what all the steps below compare with.
  const std::string sub(core::trim_unicode_space(req->user_sub));
  if (sub.empty()) co_return text(http::status::bad_request, "admin: user_sub is required");

  // This takes effect at once and stays in effect if a later step fails. The number covers this
  // request alone, so a retry can report 0 for sessions cleared the first time.
  const auto live = scrub_live_sessions(*hub, sub);
  std::uint64_t history_rows = 0, archive_rows = 0;
  std::optional<std::string> history_failure;
  const HistoryStore* store = admin_history_store(*hub);
  // The failure is noted and not returned, so that control still reaches the purge below.
  if (!store || !store->enabled()) {
    history_failure = "history is disabled; nothing to erase";
  } else {
    auto erasing = erase_user_history(*store, sub, req->hard);
    auto erased = co_await std::move(erasing);
    if (!erased) {
      history_failure = erased.error();  // nothing of the history step was done
    } else {
      // Archives are rewritten only after the database rows are done. If the rewrite then fails,
      // the text names the rows already handled: with 12 of them it begins "history erased (12
      // rows) but the archive scrub FAILED".
      history_rows = *erased;
      auto scrubbing = scrub_user_archives(store->config().archive_dir, sub, req->hard);
      auto scrubbed = co_await std::move(scrubbing);
      if (!scrubbed) {
        history_failure = "history erased (" + std::to_string(history_rows) +
                          " rows) but the archive scrub FAILED: " + scrubbed.error() + "; RETRY";
      } else {
        archive_rows = *scrubbed;
      }
    }
  }
  // The hosted storage is purged also when the history step failed.
  std::optional<std::expected<CloudPurge, std::string>> purged;
  if (hub->cloud) {
    auto purging = purge_user_cloud(hub->cloud, sub);
    purged = co_await std::move(purging);
  }
  // A history failure is reported ahead of the purge's result and returns before the tag tables
  // are touched.
  if (history_failure) co_return text(http::status::internal_server_error, *history_failure);
  if (hub->tag_store) {
    auto erasing = erase_user_tags(hub, sub);
    auto erased = co_await std::move(erasing);
    if (!erased) {
      co_return text(http::status::internal_server_error,
                     "history erased (" + std::to_string(history_rows) + " rows) but the nilvotag erasure FAILED: " +
                         erased.error() + "; RETRY");
    }
  }
  // Tested after the tag step, so a failed purge does not keep the tag data from being erased.
  if (purged && !*purged) {
    co_return text(http::status::internal_server_error,
                   "history erased (" + std::to_string(history_rows) + " rows, " + std::to_string(archive_rows) +
                       " archived) but the cloud purge FAILED: " + purged->error() + "; RETRY");
  }
  json o = json::object();
  o["archive_rows"] = archive_rows;
  // Without hosted storage the two cloud members are absent, not zero. Reading through the inner
  // expected is valid here because a failed purge has already returned above.
  if (purged) {
    o["cloud_objects"] = (*purged)->objects;
    o["cloud_rows"] = (*purged)->rows;
  }
  // The sum covers history and archives alone: 12 rows and 3 archived rows give 15, whatever was
  // removed from live sessions, tags or hosted storage.
  o["erased"] = history_rows + archive_rows;
  o["hard"] = req->hard;
  o["history_rows"] = history_rows;
  o["live_scrubbed"] = live;
  co_return net::json_reply(http::status::ok, o);
}

}  // namespace

// The route is streamed because the handler reads the body itself. hub is passed by value, so the
// coroutine keeps its own handle while it waits on the stores.
void mount_admin_forget_route(net::Router& router, const HubHandle& hub) {
  router.route_streamed(http::verb::post, "/admin/forget",
                        [hub](net::RequestContext& ctx) { return admin_forget_handler(hub, ctx); }, kForgetMaxBody);
}

}  // namespace nilvo::signal_server
