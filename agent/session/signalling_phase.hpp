#pragma once
// Keeps both peers on the same transport phase of a ladder. The sender walks the ladder and
// announces each rung in its sasCommit; the receiver joins, waits for the announcement (holding
// back other events for the link set-up), runs the announced rung, and after a failure waits
// for the next one. A receiver whose sender announces nothing walks on its own timers.

#include "agent/session/ladder.hpp"

namespace nilvo::agent {

inline constexpr std::size_t kMaxHeldBackEvents = 256;

boost::asio::awaitable<LinkResult> signalling_phase(
    std::string hub_url, std::string code, const LinkCert& cert, ConnConfig config, Ladder ladder,
    std::optional<Rung> first_rung, std::uint8_t role, LadderTimings timings = {});

}  // namespace nilvo::agent
