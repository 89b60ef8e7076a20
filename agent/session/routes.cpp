#include "agent/session/routes.hpp"

#include "nat/handshake.hpp"

#include <algorithm>
#include <array>

namespace nilvo::agent {

namespace {

constexpr std::string_view kIce = "ice";
constexpr std::string_view kTurn = "turn";
constexpr std::string_view kHttps = "https";
constexpr std::string_view kHttpsRelay = "https-relay";
constexpr std::string_view kRelay = "relay";

bool has(const signal::RouteOffer& offer, std::string_view key) {
  return std::find(offer.routes.begin(), offer.routes.end(), key) != offer.routes.end();
}

void add(signal::RouteOffer& offer, std::string_view key) {
  if (!has(offer, key)) offer.routes.emplace_back(key);
}

// The ICE keys of a side: through TURN only when forced, directly only when it stays off relays.
void add_ice(signal::RouteOffer& offer, const ConnConfig& config) {
  if (!config.force_turn) add(offer, kIce);
  if (!config.off_relays) add(offer, kTurn);
}

std::string_view role_word(std::uint8_t role) { return role == 0 ? "the sender" : "the receiver"; }

// How a side's offer reads, in parts ("forces HTTPS (--transport https)", "takes only the hub's
// relay (--relay)"), and for each part that keeps it from `other`, the change that would not.
struct Reading {
  std::vector<std::string> parts;
  std::vector<std::string> fixes;
};

Reading read_offer(const signal::RouteOffer& o, const signal::RouteOffer& other) {
  Reading r;
  const auto other_has = [&](std::initializer_list<std::string_view> keys) {
    return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return has(other, k); });
  };
  if (o.forced == "https") {
    r.parts.emplace_back("forces HTTPS (--transport https)");
    if (other_has({kIce, kTurn})) r.fixes.emplace_back("--transport auto");
  } else if (o.forced == "quic") {
    r.parts.emplace_back("forces QUIC (--transport quic)");
    if (other_has({kHttps, kHttpsRelay})) r.fixes.emplace_back("--transport auto");
  }
  const bool ice = has(o, kIce), turn = has(o, kTurn), https = has(o, kHttps);
  const bool hub_relay = has(o, kHttpsRelay) || has(o, kRelay);
  if (!ice && !turn && !https && hub_relay) {
    r.parts.emplace_back("takes only the hub's relay (--relay)");
    if (other_has({kIce, kTurn, kHttps})) r.fixes.emplace_back("without --relay");
  } else if (turn && !ice && !https) {
    r.parts.emplace_back(has(o, kRelay) ? "takes only TURN or the hub's relay (--force-turn)" : "takes only TURN (--force-turn)");
    if (other_has({kIce, kHttps, kHttpsRelay})) r.fixes.emplace_back("without --force-turn");
  } else if (!turn && !hub_relay) {
    r.parts.emplace_back("stays off relays (--security-profile paranoid)");
    if (other_has({kTurn, kHttpsRelay, kRelay})) r.fixes.emplace_back("another --security-profile");
  } else if (!hub_relay) {
    r.parts.emplace_back("takes no relay through the hub (--no-relay-fallback)");
    if (other_has({kHttpsRelay, kRelay})) r.fixes.emplace_back("without --no-relay-fallback");
  }
  return r;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// "stays off relays (…)", or what the side takes when no part stands out.
std::string side_text(const signal::RouteOffer& o) {
  auto r = read_offer(o, signal::RouteOffer{});
  if (!r.parts.empty()) return joined(r.parts, " and ");
  return "takes " + joined(o.routes, ", ");
}

std::string refusal_text(const signal::RouteOffer& own, const signal::RouteOffer& peer, std::uint8_t role) {
  const std::string peer_word(role_word(role == 0 ? 1 : 0));
  if (peer.routes.empty()) {
    return peer_word + " refused its own connection settings (its output says why), so " + std::string(nat::kNoRouteOpen);
  }
  std::string text = peer_word + " " + side_text(peer) + ", and this side " + side_text(own) + ": " +
                     std::string(nat::kNoRouteOpen);
  std::vector<std::string> mends;
  if (auto fixes = read_offer(own, peer).fixes; !fixes.empty()) mends.push_back(joined(fixes, " and ") + " here");
  if (auto fixes = read_offer(peer, own).fixes; !fixes.empty()) mends.push_back(joined(fixes, " and ") + " there");
  if (!mends.empty()) text += " \xE2\x80\x94 try " + joined(mends, ", or ");
  return text;
}

signal::CommitVerdict take(const RouteMeeting& m, const signal::RouteOffer& peer) {
  signal::CommitVerdict v;
  v.ice = m.takes(Rung::Ice);
  v.relay = m.takes(Rung::WsRelay);
  v.turn = has(peer, kTurn);
  return v;
}

signal::CommitVerdict refuse(std::string text) {
  signal::CommitVerdict v;
  v.kind = signal::CommitVerdict::Kind::Refuse;
  v.text = std::move(text);
  return v;
}

}  // namespace

signal::RouteOffer ladder_offer(const Ladder& ladder, const ConnConfig& config) {
  signal::RouteOffer offer;
  for (Rung rung : ladder.rungs) {
    if (rung == Rung::Ice) {
      add_ice(offer, config);
    } else {
      add(offer, rung_key(rung));
    }
  }
  if (config.transport == TransportKind::Https) offer.forced = kHttps;
  return offer;
}

signal::RouteOffer quic_only_offer(const ConnConfig& config, bool forced) {
  signal::RouteOffer offer;
  if (!config.relay) add_ice(offer, config);
  if (config.relay || !config.no_fallback) add(offer, kRelay);
  if (forced) offer.forced = "quic";
  return offer;
}

bool RouteMeeting::takes(Rung rung) const { return std::find(rungs.begin(), rungs.end(), rung) != rungs.end(); }

RouteMeeting meet_routes(const signal::RouteOffer& own, const signal::RouteOffer& peer, std::uint8_t role) {
  RouteMeeting m;
  if (!own.forced.empty() && !peer.forced.empty() && own.forced != peer.forced) {
    m.refusal = nat::forced_transport_mismatch(peer.forced == kHttps);
    return m;
  }
  const auto both = [&](std::string_view key) { return has(own, key) && has(peer, key); };
  if (both(kIce) || both(kTurn)) m.rungs.push_back(Rung::Ice);
  for (Rung rung : {Rung::HttpsDirect, Rung::HttpsRelay, Rung::WsRelay}) {
    if (both(rung_key(rung))) m.rungs.push_back(rung);
  }
  if (m.rungs.empty()) m.refusal = refusal_text(own, peer, role);
  return m;
}

std::string peer_routes_text(const signal::RouteOffer& peer, std::uint8_t role) {
  return std::string(role_word(role == 0 ? 1 : 0)) + " " + side_text(peer);
}

void HeardRoutes::set(signal::RouteOffer offer) {
  std::lock_guard lock(mutex_);
  offer_ = std::move(offer);
}

std::optional<signal::RouteOffer> HeardRoutes::get() const {
  std::lock_guard lock(mutex_);
  return offer_;
}

signal::CommitJudge rung_judge(signal::RouteOffer own, Rung rung, std::uint8_t role,
                               std::shared_ptr<HeardRoutes> heard) {
  return [own = std::move(own), rung, role, heard = std::move(heard)](const signal::event::SasCommit& c) {
    if (!c.offer) return signal::CommitVerdict{};
    if (heard) heard->set(*c.offer);
    const auto m = meet_routes(own, *c.offer, role);
    if (m.refusal) return refuse(*m.refusal);
    if (!m.takes(rung)) return refuse(std::string(kRungNotTaken));
    return take(m, *c.offer);
  };
}

signal::CommitJudge quic_only_judge(signal::RouteOffer own, std::uint8_t role) {
  return [own = std::move(own), role](const signal::event::SasCommit& c) {
    if (!c.offer) return signal::CommitVerdict{};
    const auto m = meet_routes(own, *c.offer, role);
    if (m.refusal) return refuse(*m.refusal);
    auto verdict = take(m, *c.offer);
    if (c.phase) {
      // A walking peer: on a rung this side does not take it goes on to one it does; on the
      // relay rung it takes nothing but the relay. (On its ICE rung this side keeps its own
      // fallback: should ICE fail, the peer comes to its relay rung next.)
      const auto rung = rung_from_key(c.phase->phase);
      if (!rung || !m.takes(*rung)) {
        verdict.kind = signal::CommitVerdict::Kind::Wait;
      } else if (*rung == Rung::WsRelay) {
        verdict.ice = false;
      }
    }
    return verdict;
  };
}

}  // namespace nilvo::agent
