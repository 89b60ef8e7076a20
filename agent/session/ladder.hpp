#pragma once
// The transport-phase ladder: run_rung runs one rung's link set-up; walk_ladder tries rungs
// one after another on its own timers (announcing each one to the peer when asked), every rung
// after the first on a fresh room join.
//
// NILVO_RECONNECT_FIRST_RUNG: "0" keeps the ladder's order on a reconnect; anything else lets
// the rung of the previous link go first (never the WebSocket relay).

#include "agent/base/conn_config.hpp"
#include "agent/base/room.hpp"
#include "agent/base/rung.hpp"
#include "agent/base/session_link.hpp"
#include "agent/https/https_session.hpp"
#include "agent/session/quic_connect.hpp"
#include "core/failure.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::agent {

// A link, or the failure that left none, with its class: the ladder's own failures carry theirs
// ("{display name} timed out": Timeout); the hub's texts and the link set-ups' (which hold the
// peer's close reasons) are classed by their words.
using LinkResult = std::expected<SessionLink, core::Failure>;

// The waits of the ladder and of the link set-ups it runs (tests shorten them).
struct LadderTimings {
  std::chrono::milliseconds pause = std::chrono::seconds(2);            // between rungs
  std::chrono::milliseconds announce_wait = std::chrono::seconds(45);   // receiver
  QuicConnectTimings quic;
  HttpsSessionTimings https;
};

// One rung on a joined room. Ice: QUIC with relay off, no fallback; WsRelay: QUIC forced onto
// the relay; HttpsDirect / HttpsRelay: the HTTPS session under the ladder's budget
// ("{display name} timed out").
boost::asio::awaitable<LinkResult> run_rung(
    JoinedRoom joined, ConnConfig config, const LinkCert& cert, const Ladder& ladder, Rung rung,
    PhaseBlock phase, std::uint8_t role, std::string hub_url, LadderTimings timings = {});

// The rung order of a walk: the ladder's, or with `first` promoted to the front when announcing
// and the environment allows it (see above).
std::vector<Rung> walk_order(const Ladder& ladder, std::optional<Rung> first, bool announce);

// An already joined room for the first rung, with the peer's commitment that came with it.
struct FirstRoom {
  JoinedRoom room;
  std::optional<SasCommitBytes> peer_commit;
};

boost::asio::awaitable<LinkResult> walk_ladder(
    std::optional<FirstRoom> joined, std::string hub_url, std::string code, const LinkCert& cert,
    ConnConfig config, Ladder ladder, std::uint8_t role, bool announce,
    std::optional<Rung> first_rung, LadderTimings timings = {});

}  // namespace nilvo::agent
