/*
 * Turns a transfer's settings into one concrete route, runs it and vets the resulting link before
 * handing it out. plan_route decides without touching the hub: it takes the settings by value,
 * adjusts them and returns them inside the plan, so later steps must read plan.config and not the
 * argument. connect_session then runs the LAN session, a single QUIC connect or the ladder's
 * signalling phase, depending on the plan's shape. Their results meet at one exit, where the
 * peer's certificate is compared, the link is registered as live and the connect is logged.
 */
#include "agent/session/connect.hpp"

#include "agent/base/room.hpp"
#include "agent/base/sas_gate.hpp"
#include "agent/base/say.hpp"
#include "agent/base/settings.hpp"
#include "agent/lan/lan_session.hpp"
#include "agent/session/diagnostics_log.hpp"
#include "agent/session/quic_connect.hpp"
#include "agent/session/routes.hpp"
#include "agent/session/signalling_phase.hpp"
#include "agent/session/usable_interfaces.hpp"
#include "runtime/clock.hpp"
#include "transport/live_links.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

// The switch is read first so that nothing is gathered while diagnostics are off;
// record_connection reads it again under its lock.
void record(const SessionLink& link) {
  if (!diagnostics_enabled()) return;
  ConnectionRecord r;
  r.role = link.role == 0 ? "sender" : "receiver";
  r.route = route_label(link);
  r.rungs = link.rung_outcomes;
  r.network_id = diagnostics_network_id();
  r.at = runtime::unix_now();
  // Without a link object the record keeps its defaults, 0 lanes and no subflows.
  if (link.link) {
    r.lanes = transport::lane_count(*link.link);
    r.subflows = transport::subflow_list(*link.link);
  }
  r.relayed = link.relayed;
  r.turn = link.turn;
  // The flag is shared and may change later; the record keeps its value at this moment, and a
  // missing flag counts as false.
  r.relay_limited = link.relay_limited && link.relay_limited->load();
  r.multiconnect = link.multiconnect;
  record_connection(std::move(r));
}

constexpr std::string_view kOffRelaysAndRelay =
    "the paranoid security profile stays off relays, and --relay forces the hub's relay: use one of the two";
constexpr std::string_view kOffRelaysAndTurn =
    "the paranoid security profile stays off relays, and --force-turn forces the TURN relay: use one of the two";

// Two addresses a and b give "[a, b]"; an empty list gives "[]".
std::string bracketed(const std::vector<asio::ip::address>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out += ", ";
    out += addrs[i].to_string();
  }
  return out + "]";
}

}  // namespace

// The order of the checks decides which settings win: LAN returns before any relay setting is
// looked at, and the relay refusals come before a transport is chosen. Each successful branch
// moves config into the plan last, because the offer is computed from it.
std::expected<RoutePlan, std::string> plan_route(ConnConfig config, std::uint8_t role,
                                                 const InterfaceResolver& resolve) {
  RoutePlan plan;
  if (config.lan) {
    plan.shape = RoutePlan::Shape::Lan;
    plan.config = std::move(config);
    return plan;
  }
  if (config.off_relays) {
    if (config.relay) return std::unexpected(std::string(kOffRelaysAndRelay));
    if (config.force_turn) return std::unexpected(std::string(kOffRelaysAndTurn));
    // This flag is what later selects the ladders without relay rungs. The branches for relay and
    // force_turn are out of reach from here on, since both were just refused.
    config.no_fallback = true;
  }
  // Taken before the rewrite below: "auto" with multiconnect ends up on QUIC, but its offer is
  // still made as not forced.
  const bool quic_forced = config.transport == TransportKind::Quic;
  if (config.transport == TransportKind::Auto && config.multiconnect) {
    say("[multiconnect] transport 'auto' can't choose a bonding mode; using QUIC\n");
    config.transport = TransportKind::Quic;
  }
  if (config.transport == TransportKind::Quic) {
    plan.shape = RoutePlan::Shape::QuicOnly;
    plan.offer = quic_only_offer(config, quic_forced);
    plan.config = std::move(config);
    return plan;
  }
  if (config.transport == TransportKind::Auto) {
    if (config.relay) {
      // An explicit relay request overrides no_fallback.
      config.no_fallback = false;
      plan.shape = RoutePlan::Shape::QuicOnly;
      plan.offer = quic_only_offer(config, false);
      plan.config = std::move(config);
      return plan;
    }
    plan.shape = RoutePlan::Shape::Ladder;
    plan.ladder.label = "auto";
    // Rungs are tried front to back unless a reconnect promotes one. force_turn outranks
    // no_fallback: with both set, ICE is the only rung.
    if (config.force_turn) {
      plan.ladder.rungs = {Rung::Ice};
    } else if (config.no_fallback) {
      plan.ladder.rungs = {Rung::Ice, Rung::HttpsDirect};
    } else {
      plan.ladder.rungs = {Rung::Ice, Rung::HttpsDirect, Rung::HttpsRelay, Rung::WsRelay};
    }
    plan.ladder.https_budget = auto_https_budget_from_env();
    // The offer is built from the ladder, so the rungs must be filled in first. The ladder gets
    // its own copy because walk_ladder judges each rung by ladder.offer.
    plan.offer = ladder_offer(plan.ladder, config);
    plan.ladder.offer = plan.offer;
    plan.config = std::move(config);
    return plan;
  }
  // HTTPS
  if (config.force_turn) {
    return std::unexpected(std::string(
        "route policy 'TURN relay only' has no path on the HTTPS (TCP) transport — switch the "
        "transport setting to UDP, or pick another connection policy"));
  }
  plan.shape = RoutePlan::Shape::Ladder;
  // Interfaces are resolved for the sender only; a receiver's ladder keeps an empty list.
  if (role == 0 && config.multiconnect) {
    auto found = resolve(config.interfaces);
    // Finding nothing is an error only when interfaces were named. With none named and none found,
    // the plan goes on with an empty list after the "only 0 usable" line.
    if (!config.interfaces.empty() && found.empty()) {
      return std::unexpected(fmt::format(
          "multiconnect: none of the requested interfaces {} are usable local addresses right "
          "now — run `nilvo interfaces` to see what's available",
          bracketed(config.interfaces)));
    }
    if (found.size() >= 2) {
      std::string list;
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (i > 0) list += ", ";
        list += describe_interface(found[i]);
      }
      say(fmt::format("[multiconnect] bonding {} interfaces: {}\n", found.size(), list), runtime::EventLevel::info);
    } else {
      say(fmt::format("[multiconnect] only {} usable interface(s) resolved — bonding needs ≥2 "
                      "separate links to help; continuing on the available one(s)\n",
                      found.size()));
    }
    // run_rung passes these to the direct HTTPS rung alone; the relay rungs do not get them.
    plan.ladder.interfaces = std::move(found);
  }
  plan.ladder.label = "https";
  // relay is tested first, so with no_fallback also set the ladder still consists of the two relay
  // rungs.
  if (config.relay) {
    plan.ladder.rungs = {Rung::HttpsRelay, Rung::WsRelay};
  } else if (config.no_fallback) {
    plan.ladder.rungs = {Rung::HttpsDirect};
  } else {
    plan.ladder.rungs = {Rung::HttpsDirect, Rung::HttpsRelay, Rung::WsRelay};
  }
  // Fixed here, whereas "auto" reads its limit from the environment. run_rung applies it to each
  // HTTPS rung separately, not to WsRelay or to the walk as a whole.
  plan.ladder.https_budget = std::chrono::seconds(5);
  plan.offer = ladder_offer(plan.ladder, config);
  plan.ladder.offer = plan.offer;
  plan.config = std::move(config);
  return plan;
}

std::expected<RoutePlan, std::string> plan_route(ConnConfig config, std::uint8_t role) {
  return plan_route(std::move(config), role, InterfaceResolver(usable_interfaces));
}

asio::awaitable<LinkResult> connect_session(
    ConnConfig config, std::string hub_url, std::string code, const LinkCert& given_cert,
    std::optional<LastRoute> last_route, std::uint8_t role, LadderTimings timings) {
  using core::Failure;
  using core::FailureClass;
  // Every link of this transfer (first connection, subflows, every rung) is built under the
  // transfer's own cipher preference, whatever other transfers of the process chose.
  LinkCert cert = given_cert;
  // Must happen before config is moved into plan_route. Without a preference in the settings, the
  // given certificate's cipher stays.
  if (config.cipher) cert.cipher = config.cipher;
  const std::optional<Rung> first = first_rung_from_last_route(last_route);
  // Has to precede plan_route, which acts on the flag. Other modes leave a flag set by the caller
  // as it is.
  if (sas_confirm_mode() == SecurityProfile::Paranoid) config.off_relays = true;
  auto planned = plan_route(std::move(config), role);
  // A refusal of the settings, which may name the user's interfaces.
  if (!planned) co_return std::unexpected(Failure{FailureClass::Unknown, std::move(planned.error())});
  RoutePlan plan = std::move(*planned);
  LinkResult result;
  switch (plan.shape) {
    case RoutePlan::Shape::Lan: {
      const auto wait = bounded_peer_wait(plan.config, kLanDefaultDiscovery);
      auto running = lan_session(wait, code, cert, role == 0 ? LanRole::Dialer : LanRole::Listener);
      // The LAN and QUIC routes report errors as text, which is given a failure class here; the
      // ladder's result already carries one.
      result = core::classed_by_words(co_await std::move(running));
      if (result) result->lan = true;
      break;
    }
    case RoutePlan::Shape::QuicOnly: {
      auto joining = join_room(hub_url, code, plan.config, role);
      auto joined = co_await std::move(joining);
      // The hub's refusals are its words.
      if (!joined) co_return std::unexpected(Failure::from_words(std::move(joined.error())));
      // Only the offer and the judge are set: a single route has no rung name or epoch to
      // announce, as walk_ladder does.
      PhaseBlock phase;
      phase.offer = plan.offer;
      phase.judge = quic_only_judge(plan.offer, role);
      auto running = quic_connect(std::move(*joined), plan.config, cert, std::move(phase), role,
                                  timings.quic);
      result = core::classed_by_words(co_await std::move(running));
      break;
    }
    case RoutePlan::Shape::Ladder: {
      // The plan's config and ladder are moved away here, so neither may be read after this call.
      // Only this shape uses the rung of the previous route.
      auto running = signalling_phase(hub_url, code, cert, std::move(plan.config),
                                      std::move(plan.ladder), first, role, timings);
      result = co_await std::move(running);
      break;
    }
  }
  if (!result) co_return result;
  // Every route pins the peer's certificate to the exchanged fingerprint; a link that reports
  // another certificate is never handed out.
  if (result->link) {
    auto seen = result->link->peer_fingerprint();
    if (seen && *seen != result->peer_fingerprint) {
      static constexpr std::string_view kReason = "peer certificate mismatch";
      // The link is closed with a reason before the error returns, and this happens ahead of
      // tracking and logging, so a mismatched link appears in neither.
      result->link->close(0, std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size()));
      co_return std::unexpected(Failure{
          FailureClass::Unknown, "connect: the peer's certificate does not match the fingerprint it announced — aborting"});
    }
  }
  result->own_fingerprint = cert.fingerprint;
  // A program that is stopped closes it with its reason (transport/live_links.hpp).
  transport::track_live_link(result->link);
  // Comes last, so that the record is built from the completed result.
  record(*result);
  co_return result;
}

}  // namespace nilvo::agent
