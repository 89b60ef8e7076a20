#pragma once
// connect_session: the one entry through which every front end obtains the link of a transfer.
// It applies the route policy (LAN alone; QUIC only; a ladder of transport phases; or a refusal
// before anything is sent), runs the routes, records a successful connect in the diagnostics
// log and returns the SessionLink. The SAS comparison comes afterwards (sas_gate).
//
// NILVO_AUTO_HTTPS_BUDGET_MS (read at each automatic connect): the time limit of one HTTPS rung
// of the "auto" ladder; 0 means none; unset or malformed means 8 s.

#include "agent/base/conn_config.hpp"
#include "agent/base/rung.hpp"
#include "agent/base/session_link.hpp"
#include "agent/session/ladder.hpp"
#include "signal/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace nilvo::agent {


// The ladder a connect would walk; nullopt for the LAN and QUIC-only shapes. An error for a
// refused combination (no hub contact). Prints the multiconnect lines.
// With `off_relays` (the paranoid profile) --relay and --force-turn are refused and no relay is
// used: the ladders lose their relay rungs, a QUIC link its relay fallback.
struct RoutePlan {
  enum class Shape { Lan, QuicOnly, Ladder } shape = Shape::QuicOnly;
  ConnConfig config;  // as the route will use it
  Ladder ladder;      // Shape::Ladder only
  signal::RouteOffer offer;  // what this side takes (not on the LAN); also in ladder.offer
};
using InterfaceResolver =
    std::function<std::vector<BondInterface>(const std::vector<boost::asio::ip::address>&)>;
std::expected<RoutePlan, std::string> plan_route(ConnConfig config, std::uint8_t role,
                                                 const InterfaceResolver& resolve);
std::expected<RoutePlan, std::string> plan_route(ConnConfig config, std::uint8_t role);

// role 0 sender, 1 receiver. `last_route`: the route of a previous link to try first. A refused
// route and a peer whose certificate is not the one it announced fail with class Unknown, the
// ladder's failures with theirs (see LinkResult).
boost::asio::awaitable<LinkResult> connect_session(
    ConnConfig config, std::string hub_url, std::string code, const LinkCert& cert,
    std::optional<LastRoute> last_route, std::uint8_t role, LadderTimings timings = {});

}  // namespace nilvo::agent
