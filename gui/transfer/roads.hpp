#pragma once
// The two roads of a desktop session, composed of the engine's: the hosting road
// (agent::host_session_loop, one receiver after another or a fan-out lobby) and the receiving
// road (agent::receive_with_reconnect, a pinned peer with back-off). Each turns what its road
// reports into TransferShared and writes the final phase.

#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/host_road.hpp"
#include "gui/transfer/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace nilvo::gui {

// Whether a refused join's text says the hub refused this client ("unauthorized" or "not
// authorized", letter case as written: an HTTP reason phrase's "Unauthorized" alone is not).
bool names_unauthorized(std::string_view error);

// The sending road; `connect` and `lobby` replace the engine's joins in tests (empty: real).
struct SendRoadSeams {
  agent::HostConnect connect{};
  agent::FanoutLobbyRun lobby{};
  std::function<std::uint64_t()> jitter{};
};
boost::asio::awaitable<void> run_sending_road(SessionInputs in, SendRoadSeams seams = {});

// What one hosting-road event does to the record of a send session. `completed`: the receivers'
// sessions that took every file so far (counted here).
void apply_host_event(TransferState& state, const agent::HostEvent& event, bool lan, std::uint32_t& completed,
                      runtime::SteadyTime now);

// The receiving road; `connect` replaces the engine's attempt in tests (empty: real).
struct ReceiveRoadSeams {
  agent::Connector connect{};
};
boost::asio::awaitable<void> run_receiving_road(SessionInputs in, agent::LinkCert cert, ReceiveRoadSeams seams = {});

// reconnect_status: a receiving road's connection event applied to the record (phase, status
// line, link fields).
void reconnect_status(TransferState& state, const agent::ConnectionEvent& event, bool lan, runtime::SteadyTime now);

// apply_receive_tick: a receiving road's tick applied to the record (the rate of a download or a
// speed test; the tick's notices appended to receive_notices).
void apply_receive_tick(TransferState& state, agent::ReceiveTick tick);

}  // namespace nilvo::gui
