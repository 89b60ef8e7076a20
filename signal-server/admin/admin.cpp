/*
 * Answers the hub's admin requests: it checks bearer tokens, holds back clients that keep failing,
 * and builds the replies about live sessions, counts and the version policy. mount_admin_routes
 * ties paths to handlers; the simple ones are wrapped so that admin_gate runs first and the
 * handler works only after a match. Session data is copied under its lock and sorted and turned
 * into JSON from the copy. A policy PUT reads its body, passes the gate, then parses, checks and
 * stores the override, and like GET and DELETE it answers with the state of the policy cell.
 */
#include "signal-server/admin/admin.hpp"

#include "signal-server/client_ip.hpp"
#include "signal-server/hub_auth.hpp"
#include "signal-server/version_policy.hpp"

#include "core/crypto.hpp"
#include "core/env.hpp"
#include "core/tag.hpp"
#include "core/version.hpp"
#include "runtime/clock.hpp"
#include "signal/message.hpp"

#include <algorithm>

namespace nilvo::signal_server {

namespace http = net::http;
using nlohmann::json;

std::optional<std::string> request_bearer(const net::HttpRequest& req) {
  auto header = req.find(http::field::authorization);  // the first one
  if (header == req.end()) return std::nullopt;
  return bearer_token(std::string_view(header->value().data(), header->value().size()));
}

bool admin_check(const std::optional<std::string>& configured, const net::HttpRequest& req) {
  if (!configured) return false;
  auto token = request_bearer(req);
  if (!token) return false;
  return core::constant_time_equal(core::as_bytes(*token), core::as_bytes(*configured));
}

net::HttpResponse admin_unauthorized() {
  return net::text_reply(http::status::unauthorized, "admin: unauthorized");
}

std::expected<std::size_t, net::HttpResponse> admin_gate(
    HubState& hub, const net::RequestContext& ctx, std::initializer_list<const std::optional<std::string>*> tokens) {
  // Failures are counted under the address that client_ip derives from the peer, the request and
  // the two forwarding settings, so changing those settings changes which clients share a count.
  const auto key = address_group_key(
      client_ip(ctx.peer.address(), ctx.request, hub.config.trust_forwarded, hub.config.trusted_proxies));
  // One clock reading serves both the lock test and the failure recorded below.
  const auto now = runtime::now();
  // This test comes before any token is compared and returns without calling fail, so requests
  // refused while the address is held back do not add to its count.
  if (auto wait = hub.admin_failures.locked_for(key, now); wait > wait.zero()) {
    auto reply = net::text_reply(http::status::too_many_requests, "admin: too many failed attempts; try again later");
    reply.set(http::field::retry_after, std::to_string(FailureBackoff::retry_after_seconds(wait)));
    return std::unexpected(std::move(reply));
  }
  // The index follows the position in the list, and an unset token still takes its place: with two
  // tokens of which the first is unset, a match on the second returns 1. Callers can therefore
  // tell which token was used.
  std::size_t index = 0;
  for (const auto* token : tokens) {
    if (admin_check(*token, ctx.request)) {
      hub.admin_failures.clear(key);
      return index;
    }
    ++index;
  }
  // One failure is recorded per request, however many tokens were tried. A request without a
  // usable Authorization header gets here too and counts the same.
  hub.admin_failures.fail(key, now);
  return std::unexpected(admin_unauthorized());
}

net::HttpResponse healthz_handler() { return net::text_reply(http::status::ok, "ok"); }

// --- live sessions and statistics ----------------------------------------------------------

std::vector<LiveSession> live_session_snapshot(HubState& hub) {
  std::vector<LiveSession> out;
  {
    // The lock covers the copying alone; sorting works on the private copy, so the registry is not
    // held up by it.
    std::lock_guard lock(hub.live_lock);
    out.reserve(hub.live_sessions.size());
    for (const auto& [id, entry] : hub.live_sessions) out.push_back(entry);
  }
  // Sessions with the same connected_at keep the order in which the registry was walked.
  std::stable_sort(out.begin(), out.end(),
                   [](const LiveSession& a, const LiveSession& b) { return a.connected_at < b.connected_at; });
  return out;
}

namespace {

// An unset value leaves the member out of the object instead of writing null, so readers must
// expect it to be absent.
template <class T>
void put_if(json& obj, const char* name, const std::optional<T>& value) {
  if (value) obj[name] = *value;
}

// Empty texts and a zero duration are left out, but an outcome with nothing set still adds an
// empty object, so the array has one element per outcome.
json rungs_json(const std::vector<signal::RungOutcome>& rungs) {
  json out = json::array();
  for (const auto& r : rungs) {
    json o = json::object();
    if (!r.rung.empty()) o["rung"] = r.rung;
    if (r.ms != 0) o["ms"] = r.ms;
    if (!r.err.empty()) o["err"] = r.err;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

json live_session_json(const LiveSession& s) {
  json o = json::object();
  o["id"] = s.id;
  o["connected_at"] = s.connected_at;
  o["ip"] = s.ip;
  put_if(o, "country", s.country);
  put_if(o, "city", s.city);
  put_if(o, "user_sub", s.user_sub);
  put_if(o, "username", s.username);
  o["plan"] = s.plan;
  put_if(o, "role", s.role);
  if (s.code) o["code_id"] = core::redacted_id(*s.code);
  put_if(o, "transport", s.transport);
  o["bytes"] = s.bytes;
  if (s.rungs) o["rungs"] = rungs_json(*s.rungs);
  o["last_seen"] = s.last_seen;
  put_if(o, "app_version", s.app_version);
  put_if(o, "platform", s.platform);
  put_if(o, "sig_rev", s.sig_rev);
  put_if(o, "wire_rev", s.wire_rev);
  put_if(o, "rejected", s.rejected);
  return o;
}

// The by_ maps and "active" come from one snapshot, so each map's counts add up to "active". The
// refusals and dropped messages are read afterwards and may already include later events.
json hub_stats_json(HubState& hub) {
  const auto sessions = live_session_snapshot(hub);
  json by_country = json::object(), by_plan = json::object(), by_transport = json::object(),
       by_version = json::object(), by_platform = json::object();
  auto count = [](json& map, const std::string& key) {
    // Indexing with a new key creates a null member, which becomes 1; the next session with that
    // key makes it 2. The slot is a reference, so the assignment changes the map itself.
    auto& slot = map[key];
    slot = slot.is_null() ? 1 : slot.get<std::uint64_t>() + 1;
  };
  for (const auto& s : sessions) {
    count(by_country, s.country.value_or("unknown"));
    count(by_plan, s.plan);
    count(by_transport, s.transport.value_or("pending"));
    count(by_version, s.app_version.value_or("legacy"));
    count(by_platform, s.platform.value_or("unknown"));
  }
  json rejects = json::object();
  {
    // live_lock was released when the snapshot returned, so the two locks are not held together
    // here.
    std::lock_guard lock(hub.refusals_lock);
    for (const auto& [kind, n] : hub.refusals) rejects[kind] = n;
  }
  json o = json::object();
  o["active"] = sessions.size();
  o["by_country"] = std::move(by_country);
  o["by_plan"] = std::move(by_plan);
  o["by_transport"] = std::move(by_transport);
  o["by_version"] = std::move(by_version);
  o["by_platform"] = std::move(by_platform);
  o["version_rejects"] = std::move(rejects);
  o["unknown_drops"] = hub.bad_messages.load();
  // Without a policy holder the && stops early, and both policy flags are false.
  o["version_policy_active"] = hub.version_policy && hub.version_policy->effective_version_policy().has_value();
  o["version_policy_overridden"] = hub.version_policy && hub.version_policy->has_override();
  o["history_enabled"] = hub.history != nullptr;
  o["geo_enabled"] = hub.geoip != nullptr;
  return o;
}

// --- version policy ------------------------------------------------------------------------

json version_policy_reply(const VersionPolicyCell& cell) {
  json o = json::object();
  auto effective = cell.effective_version_policy();
  // With no policy in force the member is still present, as null. Both branches are spelled as
  // json because the conditional needs one common type.
  o["effective"] = effective ? json(version_policy_json(*effective)) : json(nullptr);
  o["overridden"] = cell.has_override();
  return o;
}

namespace {

net::HttpResponse policy_reply(const HubState& hub) {
  // A hub without a policy holder of its own has nothing to show or override.
  static const VersionPolicyCell kNone;
  return net::json_reply(http::status::ok, version_policy_reply(hub.version_policy ? *hub.version_policy : kNone));
}

net::HttpResponse no_policy_holder() {
  return net::text_reply(http::status::service_unavailable,
                         "admin: this hub's version policy is not held by the hub itself");
}

// The refusal of a PUT whose blocked list names this release or the policy's latest version.
std::optional<std::string> self_block(const VersionPolicy& next, const VersionPolicyCell& cell) {
  // A new policy that names no latest version is measured against the one in force: with "2.0" as
  // the current latestApp, an empty latestApp and "2.0" in blockedApps is refused.
  std::string latest = next.latestApp;
  if (latest.empty()) {
    if (auto before = cell.effective_version_policy()) latest = before->latestApp;
  }
  for (const auto& v : next.blockedApps) {
    // The test for an empty latest keeps an empty blocked entry from matching when no latest
    // version is known.
    if (v == core::kProgramVersion || (!latest.empty() && v == latest)) {
      return "blockedApps contains this server's own release (" + std::string(core::kProgramVersion) +
             ") or the policy's latestApp (" + latest +
             ") \u2014 almost certainly a typo for the broken version. Repeat with ?force=1 if intended.";
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<net::Reply> version_policy_put(HubHandle hub, net::RequestContext& ctx) {
  auto query = net::parse_query(ctx.query);
  if (!query) co_return net::query_refusal(query.error());
  // The request is read and refused as input before the token is looked at, as on every admin route.
  auto reading = net::read_whole_body(*ctx.body);
  auto body = co_await std::move(reading);
  if (!body) co_return net::body_refusal(body.error());
  if (!core::env::valid_utf8(*body)) {
    co_return net::text_reply(http::status::bad_request,
                              "Request body didn't contain valid UTF-8: invalid utf-8 sequence");
  }
  if (auto gate = admin_gate(*hub, ctx, {&hub->admin_token}); !gate) co_return std::move(gate.error());
  if (!hub->version_policy) co_return no_policy_holder();
  // The policy is parsed only once the gate has passed, so a client without the token learns
  // nothing about the document beyond its size and encoding being refused.
  auto policy = parse_version_policy(*body);
  if (!policy) co_return net::text_reply(http::status::bad_request, policy.error());
  auto force = query->find("force");
  // Just the exact value "1" forces the change; "force=true" is treated as not forced.
  const bool forced = force != query->end() && force->second == "1";
  if (!forced && !policy->blockedApps.empty()) {
    if (auto refused = self_block(*policy, *hub->version_policy)) {
      co_return net::text_reply(http::status::bad_request, *refused);
    }
  }
  // The policy is moved away here, so self_block has to run before this line. The reply is then
  // read back from the cell and not from the parsed input.
  hub->version_policy->set_version_policy_override(std::move(*policy));
  co_return policy_reply(*hub);
}

}  // namespace

// The largest version-policy document taken.
constexpr std::size_t kPolicyMaxBody = 1 << 20;

// The count and the list come from the same snapshot, so they agree even while sessions come and
// go.
net::HttpResponse admin_sessions_handler(HubState& hub) {
  const auto sessions = live_session_snapshot(hub);
  json list = json::array();
  for (const auto& s : sessions) list.push_back(live_session_json(s));
  json o = json::object();
  o["count"] = sessions.size();
  o["sessions"] = std::move(list);
  return net::json_reply(http::status::ok, o);
}

net::HttpResponse admin_stats_handler(HubState& hub) { return net::json_reply(http::status::ok, hub_stats_json(hub)); }

net::HttpResponse version_policy_get(HubState& hub) { return policy_reply(hub); }

// Passing nullopt removes the override, and the reply shows what is in force without it. With no
// policy holder this answers 503, as PUT does, whereas GET still answers with an empty policy.
net::HttpResponse version_policy_delete(HubState& hub) {
  if (!hub.version_policy) return no_policy_holder();
  hub.version_policy->set_version_policy_override(std::nullopt);
  return policy_reply(hub);
}

void mount_admin_routes(net::Router& router, const HubHandle& hub) {
  using Ctx = net::RequestContext;
  // Wraps a plain function of the hub into a route coroutine. The captured hub and work live in
  // the lambda object and not in the coroutine's frame, so the stored handler must outlive the
  // requests it serves.
  auto guarded = [hub](auto work) {
    return [hub, work](Ctx& ctx) -> boost::asio::awaitable<net::Reply> {
      if (auto gate = admin_gate(*hub, ctx, {&hub->admin_token}); !gate) co_return std::move(gate.error());
      co_return work(*hub);
    };
  };
  router.route(http::verb::get, "/admin/healthz",
               [](Ctx&) -> boost::asio::awaitable<net::Reply> { co_return healthz_handler(); });
  router.route(http::verb::get, "/admin/sessions", guarded(admin_sessions_handler));
  router.route(http::verb::get, "/admin/stats", guarded(admin_stats_handler));
  router.route(http::verb::get, "/admin/history",
               [hub](Ctx& ctx) { return admin_history_handler(hub, ctx); });
  router.route(http::verb::delete_, "/admin/history",
               [hub](Ctx& ctx) { return admin_history_clear_handler(hub, ctx); });
  mount_admin_usage_routes(router, hub);
  mount_admin_forget_route(router, hub);
  router.route(http::verb::get, "/admin/version-policy", guarded(version_policy_get));
  // Routed as a stream because version_policy_put reads the body itself. The limit of 1 << 20 is
  // 1,048,576 bytes. This lambda is no coroutine: it hands hub over by value, so the coroutine's
  // frame holds its own handle.
  router.route_streamed(http::verb::put, "/admin/version-policy",
                        [hub](Ctx& ctx) { return version_policy_put(hub, ctx); }, kPolicyMaxBody);
  router.route(http::verb::delete_, "/admin/version-policy", guarded(version_policy_delete));
}

}  // namespace nilvo::signal_server
