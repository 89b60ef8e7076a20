#pragma once
// What a side takes in a session (its route offer, told to the peer beside every SAS commitment)
// and where two sides' offers meet.
//
// A side's route keys (signal::RouteOffer): "ice" (QUIC over a direct ICE path), "turn" (QUIC
// over ICE through a TURN relay), "https", "https-relay" and "relay" (QUIC over the hub's
// WebSocket relay). The automatic ladder takes every route its settings leave; a forced QUIC
// link takes ICE and, unless the fallback is off, the relay; --relay takes the relay alone;
// --force-turn takes ICE through TURN alone; the paranoid security profile stays off every
// relay (no TURN, no hub relay).
//
// Two offers meet on a rung when both take it (ICE when both take a direct path, or both a TURN
// path); two forced transports that differ never meet. Where they do not meet, each side says
// so at once with the settings of both and what would mend it (the texts hold kNoRouteOpen);
// a side that walks a ladder goes straight to the first rung the other takes.

#include "agent/base/conn_config.hpp"
#include "agent/base/rung.hpp"
#include "signal/event.hpp"
#include "signal/message.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::agent {

// The offer of a side that walks `ladder` under `config` (forced "https" on the HTTPS ladder).
signal::RouteOffer ladder_offer(const Ladder& ladder, const ConnConfig& config);
// The offer of a QUIC-only link under `config`; `forced`: the user forced QUIC.
signal::RouteOffer quic_only_offer(const ConnConfig& config, bool forced);

struct RouteMeeting {
  std::vector<Rung> rungs;             // the rungs both sides take
  std::optional<std::string> refusal;  // set when no route is open to both
  bool takes(Rung rung) const;
};
// `role`: this side's (0 sender, 1 receiver), to name the peer in the refusal.
RouteMeeting meet_routes(const signal::RouteOffer& own, const signal::RouteOffer& peer, std::uint8_t role);

// "the receiver forces HTTPS (--transport https)" and the like: the peer as its offer shows it.
std::string peer_routes_text(const signal::RouteOffer& peer, std::uint8_t role);

// What the peer told one ladder walk it takes (any thread).
class HeardRoutes {
 public:
  void set(signal::RouteOffer offer);
  std::optional<signal::RouteOffer> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<signal::RouteOffer> offer_;
};

// The judge of one rung of a ladder: a peer whose offer leaves no route open ends the walk with
// the refusal; one that does not take this rung ends the rung (kRungNotTaken) so that the walk
// goes on to one it takes. What the peer told is kept in `heard`.
signal::CommitJudge rung_judge(signal::RouteOffer own, Rung rung, std::uint8_t role,
                               std::shared_ptr<HeardRoutes> heard);
// The judge of a QUIC-only link: refuses as above; passes over the commitment of a peer that
// walks a ladder and announces a rung this side does not take (it is on its way to one it
// does); otherwise takes it, with the legs both sides take.
signal::CommitJudge quic_only_judge(signal::RouteOffer own, std::uint8_t role);

// The text a rung ends with when the peer does not take it.
inline constexpr std::string_view kRungNotTaken = "the peer does not take this route";

}  // namespace nilvo::agent
