#pragma once
// The two roads of a desktop session, composed of the engine's: the hosting road
// (agent::host_session_loop, one receiver after another or a fan-out lobby) and the receiving
// road (agent::receive_with_reconnect, a pinned peer with back-off). Each turns what its road
// reports into TransferShared and writes the final phase.

#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/host_road.hpp"
#include "gui/transfer/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace nilvo::gui {

// Whether a join's text says the hub refused this client (the engine's hosting road ends on it).
using agent::names_unauthorized;

// The sending road; `connect` and `lobby` replace the engine's joins in tests (empty: real).
struct SendRoadSeams {
  agent::HostConnect connect{};
  agent::FanoutLobbyRun lobby{};
  std::function<std::uint64_t()> jitter{};
};
boost::asio::awaitable<void> run_sending_road(SessionInputs in, SendRoadSeams seams = {});

// How a receiver's session with this send ended, in the window's words: "Delivered 3 file(s) ·
// 1.5 MB · avg 12.0 MB/s", that it refused the code, left (after taking n of m), vanished, or
// the error of a session that broke off.
std::string send_end_text(const agent::HostSendEnded& end);
// The delivery of the user's own tag offer to `tag`, in the window's words: "Your offer to @bob
// was delivered: 2 file(s) · 21.0 MB · avg 78 Mbps" (the rate in the speed units of the page).
std::string offer_delivered_text(const agent::HostSendEnded& end, const std::string& tag);
// The notice of a fan-out receiver that left before it had everything: named as its row
// ("#" and its part of the sub-room), what reached it, and why: a link that went quiet or
// dropped in words, any other end in its own.
std::string receiver_lost_text(const agent::FanoutReceiverLost& lost);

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

// What a failed receive says: the sender's refusal of the code and a sender that went silent
// and never came back in the window's words (`sender_gone_since`: since when it is gone); any
// other error as it stands.
std::string receive_end_text(const std::string& error, std::optional<runtime::SteadyTime> sender_gone_since,
                             runtime::SteadyTime now);

// Whole seconds since `since`, at least 1.
std::int64_t silent_seconds(runtime::SteadyTime since, runtime::SteadyTime now);

// apply_receive_tick: a receiving road's tick applied to the record (the rate of a download or a
// speed test; the tick's notices appended to session_notices).
void apply_receive_tick(TransferState& state, agent::ReceiveTick tick);
// How long a download may go without a byte before its rate reads 0.
inline constexpr std::chrono::milliseconds kRateStopsAfter{1000};

}  // namespace nilvo::gui
