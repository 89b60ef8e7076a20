#pragma once
// One connection attempt of a command-line transfer (connect_with_route_policy) and the
// reconnecting attempt loop around it that the send and receive runners share.
//
// connect_with_route_policy applies the route policy through connect_session (LAN, QUIC only,
// the automatic or the HTTPS ladder, with the first rung taken from the previous route), buffers
// the session's connection row for the ledger (when recording is on) and, on a reconnect, refuses
// a peer whose certificate fingerprint differs from the pinned one.
//
// run_reconnecting owns what survives between attempts: the attempt counter, the pinned peer
// fingerprint, the route hint, the outage start and the wait for the peer (PeerWaitWindow): the
// room wait bounds the whole time the peer is missing, from the first attempt on (until the first
// link a peer that comes to the room but gives no link counts as missing), or from when a peer
// that was met was last heard (peer_missing_since), and a wait that ran out is not retried. Only
// the first link passes the SAS gate.

#include "agent/base/conn_config.hpp"
#include "agent/base/session_link.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/runner/retry_policy.hpp"
#include "core/failure.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nilvo::agent {

// "peer fingerprint changed on reconnect (expected {pinned}, got {new}) — aborting for safety"
std::string fingerprint_changed_error(std::string_view pinned, std::string_view got);
// The close reason that peer is sent (it came back as another program: a new one is confirmed
// only on a new join).
inline constexpr std::string_view kIdentityChangedReason =
    "refused: the other side was in this transfer with another program (its security identity changed) and takes a "
    "new one only when it joins the code again";

// What a sender that was so refused waits with: the receiver ended its receive and takes this
// program on a new join (its security code compared anew), which the sender waits for.
inline constexpr std::string_view kRefusedAsAnotherProgram =
    "the receiver was in this transfer with the program that ran before this one and refused this one: waiting for "
    "it to receive the code again, which compares the security code anew";

// A link, or the failure that left none with its class (see connect_session).
using ConnectResult = std::expected<SessionLink, core::Failure>;

boost::asio::awaitable<ConnectResult> connect_with_route_policy(
    ConnConfig config, std::string hub_url, std::string code, const LinkCert& cert,
    std::uint8_t role, std::optional<LastRoute> hint, std::optional<std::string> pinned);

// --- transfer events ---------------------------------------------------------------------------

struct Connecting {
  std::uint32_t attempt = 0;
  // How long the wait for the peer has left as this attempt starts (the whole wait on the first
  // attempt); none when it is unbounded. A front end that sees no peer after a few seconds says
  // so, with this time left.
  std::optional<std::chrono::milliseconds> wait_left{};
};
struct Connected {
  std::string sas;
  std::uint8_t transport = 0;  // 0 auto, 1 quic, 2 https (the --transport value set)
  bool relayed = false;
  bool reconnected = false;
  std::optional<bool> ipv6;
  bool lan = false;  // the local-network route
};
struct ConnectionLost {
  std::string error;
  std::chrono::milliseconds retry_in{0};
  std::uint32_t attempt = 0;
  // The link was lost because the peer fell silent (nothing heard until the link's liveness
  // check gave up: its program killed, its machine or network gone), not by anything it said;
  // `heard_ago` is how long ago it was last heard. What arrived is kept, and the wait for it to
  // come back counts from then.
  bool peer_vanished = false;
  std::chrono::milliseconds heard_ago{0};
};
// The peer ended the session on purpose, by stopping its program or its hosting: its close
// reason ("stopped by the sender", "stopped by SIGTERM"). The transfer ends as it does when the
// session ends; this says why.
struct PeerEnded {
  std::string reason;
};
// The hub refuses this receiver for now: another receiver holds the code (the hub's text,
// "signal: this code is already in use"). The attempt asks again until the wait for the peer
// ends, and then ends with the same text. Told once per transfer and text.
struct HubRefused {
  std::string reason;
};
using ConnectionEvent = std::variant<Connecting, Connected, ConnectionLost, PeerEnded, HubRefused>;
using EventSink = std::function<void(const ConnectionEvent&)>;

// The `Connected` event of a link.
Connected connected_event(const SessionLink& link, bool reconnected);

// --- the attempt loop --------------------------------------------------------------------------

// Replaceable for tests: one connection attempt.
using Connector = std::function<boost::asio::awaitable<ConnectResult>(
    ConnConfig config, std::optional<LastRoute> hint, std::optional<std::string> pinned)>;
// The work on one confirmed link; its failure's class leads to the retry decision.
using AttemptResult = std::expected<void, core::Failure>;
using AttemptBody = std::function<boost::asio::awaitable<AttemptResult>(SessionLink& link)>;

struct ReconnectInputs {
  ConnConfig config;
  std::uint8_t role = 0;  // 0 sending, 1 receiving
  std::string code;       // room code (for the SAS prompt)
  RetryPolicy policy = kCommandRetryPolicy;
  std::chrono::milliseconds default_wait{60000};  // peer wait when the config has none
  TransferProgressPtr progress;                  // reset per link; may be null
  EventSink events;                              // may be empty
  Connector connect;
};

// A connector over connect_with_route_policy.
Connector route_policy_connector(std::string hub_url, std::string code, LinkCert cert,
                                 std::uint8_t role);

// The close text of a link whose peer closed it because its program was stopped
// (transport/live_links.hpp); none otherwise. Such a peer is not waited for again.
std::optional<std::string> peer_stopped_text(const SessionLink& session);

// Whether the failure of a link means its peer vanished: its QUIC connection ended by the idle
// time-out (nothing heard from the peer), or, on a link that cannot tell, a time-out.
bool peer_vanished(const SessionLink& session, core::FailureClass failed);

// Since when the peer of a link that failed was missing: when its QUIC connection last heard
// from it, or an HTTPS link's last read (at most the TCP liveness limit ago), on the clock of
// `now`; none for a link that cannot tell (its failure is the moment).
std::optional<std::chrono::steady_clock::time_point> peer_missing_since(const SessionLink& session,
                                                                        std::chrono::steady_clock::time_point now);

// The end of a wait of `wait` from `now`, saturating.
std::chrono::steady_clock::time_point window_end(std::chrono::steady_clock::time_point now,
                                                 std::chrono::milliseconds wait);

// Whether the wait for the peer is over, so that nothing is retried: a room join waited the
// whole wait ("timed out waiting for peer"), or the transfer's peer window ran out.
bool peer_wait_spent(std::string_view error, std::optional<std::chrono::steady_clock::time_point> window_end,
                     std::chrono::steady_clock::time_point now);

// The policy that decides a retry. Once a link has been made, a policy without a budget takes
// the room wait as its budget: after the peer went away, reconnecting ends when the time since
// the first failure reaches the wait (--wait, or the runner's default).
RetryPolicy outage_policy(const RetryPolicy& policy, const ConnConfig& config, bool had_link);

// Ends with the failure that was not retried, its class as it was found: a refused security
// code (SasRejected) and a peer whose program was stopped (PeerError, whatever its words say).
boost::asio::awaitable<AttemptResult> run_reconnecting(ReconnectInputs in, AttemptBody body);

}  // namespace nilvo::agent
