#pragma once
// The peer speed test of a running transfer (the sending side streams 128 MiB over 8 streams to
// the receiving side, which counts and discards them) and what goes with it:
//
//   POST /api/speedtest         EndReq; the joined transfer asks its sender for a test
//                               200 empty; 404 "no such client session"
//   POST /api/host/speedtest    EndReq; the hosted transfer invites its receiver to run one
//                               200 empty; 404 "no such session"; 409 {error, errorKey
//                               "speedtest.peer_old", ok false} when the receiver cannot
//   POST /api/speedtest/cancel  EndReq; stops the test running on this side
//                               200 empty; 404 "no such session"
//   POST /api/speedtest/info    EndReq; {clientGeo, clientIp, hostGeo, hostIp, rttMs}, each
//                               null when unknown (host* is always the far end); 404 "no such
//                               session"
//
// Each also answers the body reader's refusal and 403 "missing or invalid CSRF token". The
// routes reach a transfer only through the session table: its command channel and the speed
// test flags of its progress record, which the engine's sessions watch.

#include "webd/shell/routes.hpp"
#include "webd/shell/session_table.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace nilvo::webd {

inline constexpr std::string_view kNoClientSessionText = "no such client session";
inline constexpr std::string_view kNoSessionText = "no such session";

// agent::far_end_address, agent::near_end_address and agent::link_rtt_ms of a session table's
// link entry: after the addresses a peer or the echo service told, the ICE pair's of a direct
// link over it, never the packet socket's stand-ins.
std::optional<std::string> far_end_address(const agent::TransferProgress& progress,
                                           const std::optional<PeerLinkEntry>& link);
std::optional<std::string> near_end_address(const agent::TransferProgress& progress,
                                            const std::optional<PeerLinkEntry>& link);
std::optional<double> link_rtt_ms(const std::optional<PeerLinkEntry>& link);

void add_peer_speedtest_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
