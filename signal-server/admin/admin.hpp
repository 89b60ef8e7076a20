#pragma once
// The hub's administrative routes under /admin/.
//
//   GET    /admin/healthz          open: 200 "ok"
//   GET    /admin/sessions         admin token: the live sessions, oldest first
//   GET    /admin/stats            admin token: counts of the live sessions and the refusals
//   GET    /admin/history          admin token: finished sessions, listed or grouped
//   DELETE /admin/history          admin token: clears one window of the history and archives
//   GET    /admin/usage            admin or usage token: one account's use (the usage token
//                                  sees it without user name, client version and platform)
//   GET    /admin/users            admin token: the most recently seen accounts, by subject
//   POST   /admin/forget           erasure token: erases one account's traces
//   GET/PUT/DELETE /admin/version-policy   admin token: the policy override
//
// Every guarded route decodes its query string first (400 "Failed to deserialize query
// string: ..."), then compares the request's bearer token with the configured one in constant
// time (401 "admin: unauthorized" whether the token is unset, missing or wrong), and only then
// reads its body (the routes with a body take it as a stream) and works. Failed checks hold the
// client's address back with a growing delay (429 with Retry-After).
// Successful replies are one JSON object with its members in byte order of their names;
// failures are plain text. Room codes never appear in a reply: a session shows the
// per-process `code_id` of its code instead.
//
// The tokens are settings of the hub (NILVO_ADMIN_TOKEN, NILVO_ERASURE_TOKEN,
// NILVO_USAGE_TOKEN); none is set by default, and then only /admin/healthz answers.

#include "net/router.hpp"
#include "signal-server/history/archive.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal_server {

class HistoryStore;  // session_store.hpp

// The request's bearer token: its first Authorization header as "Bearer <token>" or
// "bearer <token>" (visible ASCII and tabs only, the token trimmed and not empty); none otherwise.
std::optional<std::string> request_bearer(const net::HttpRequest& req);
// True when the request's bearer token equals `configured` (compared in constant time for
// tokens of the configured length); an unset token never matches.
bool admin_check(const std::optional<std::string>& configured, const net::HttpRequest& req);
// 401 "admin: unauthorized".
net::HttpResponse admin_unauthorized();
// The credential check of a guarded route, before anything of the request past its fields is
// read: the index of the first of `tokens` that the bearer token matches, else the refusal. A
// failed check counts against the client's address (IPv6 by /64, HubState::admin_failures);
// while the address is held back every request from it is answered 429 "admin: too many failed
// attempts; try again later" with Retry-After, a right token included. A match clears the count.
std::expected<std::size_t, net::HttpResponse> admin_gate(
    HubState& hub, const net::RequestContext& ctx, std::initializer_list<const std::optional<std::string>*> tokens);

net::HttpResponse healthz_handler();

// The live-session registry, copied under its lock and sorted by connection time (stable).
std::vector<LiveSession> live_session_snapshot(HubState& hub);
// One session as GET /admin/sessions lists it.
nlohmann::json live_session_json(const LiveSession& session);
// The body of GET /admin/stats.
nlohmann::json hub_stats_json(HubState& hub);
// The reply object of the version-policy routes.
nlohmann::json version_policy_reply(const VersionPolicyCell& cell);

// The guarded routes' work once the admin token matched: GET /admin/sessions, GET /admin/stats,
// GET and DELETE /admin/version-policy.
net::HttpResponse admin_sessions_handler(HubState& hub);
net::HttpResponse admin_stats_handler(HubState& hub);
net::HttpResponse version_policy_get(HubState& hub);
net::HttpResponse version_policy_delete(HubState& hub);

// The accepted `transport` labels of a history query: none (no filter), 1 to 32 distinct
// labels in the order of first appearance, or the refusal text.
std::expected<std::optional<std::vector<std::string>>, std::string> parse_transport_labels(
    const std::optional<std::string>& value);

// The archive row test of DELETE /admin/history: true when the row goes.
bool clear_archive_filter(const nlohmann::json& row, std::int64_t from, std::int64_t to,
                          const std::optional<std::string>& user_sub);

// The hub's session store, or nullptr when it keeps no history.
const HistoryStore* admin_history_store(const HubState& hub);
// The current UTC month, "YYYY-MM": the key of monthly traffic figures.
std::string current_month_key();

boost::asio::awaitable<net::Reply> admin_history_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> admin_history_clear_handler(HubHandle hub, net::RequestContext& ctx);

// Adds the admin routes to the hub's route table.
void mount_admin_routes(net::Router& router, const HubHandle& hub);
// The usage report and the user list, and the erasure (parts of mount_admin_routes).
void mount_admin_usage_routes(net::Router& router, const HubHandle& hub);
void mount_admin_forget_route(net::Router& router, const HubHandle& hub);

// The body of POST /admin/forget: its subject (untrimmed) and mode, or the refusal (415 for
// another content type, 400 for a body that is not JSON, 422 for JSON of another shape).
struct ForgetRequest {
  std::string user_sub;
  bool hard = false;
};
std::expected<ForgetRequest, net::HttpResponse> read_forget_request(const net::HttpRequest& req);

// Clears the identifying fields of the subject's live sessions (they go on); how many.
std::size_t scrub_live_sessions(HubState& hub, const std::string& sub);
// The archive row edit of an erasure: rows of the subject dropped (hard) or anonymised.
ArchiveEdit forget_row_filter(const nlohmann::json& row, const std::string& sub, bool hard);

}  // namespace nilvo::signal_server
