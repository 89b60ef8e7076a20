#pragma once
// The HTTPS route of one transfer session: a TCP+TLS link between the two peers of a joined
// room, direct (the receiver listens and advertises its addresses, the sender dials them) or
// through the hub's TCP relay (both connect out; the receiver parks, the sender dials through
// it). Both sides first exchange SAS commitments over signalling, then their HTTPS parameters
// (sender: offer, receiver: answer); once the link stands the signalling connection is
// dropped, the peer's commitment is checked and the 8-digit SAS derived.
//
// NILVO_HTTPS_PORT (read when the receiver binds): the direct route's listening port.

#include "agent/base/conn_config.hpp"
#include "agent/base/interfaces.hpp"
#include "agent/base/rung.hpp"
#include "agent/base/session_link.hpp"
#include "agent/https/direct_dial.hpp"
#include "agent/https/offer_wait.hpp"
#include "signal/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace nilvo::agent {

inline constexpr auto kCommitWaitLimit = std::chrono::seconds(30);
inline constexpr auto kCommitResend = std::chrono::seconds(1);
inline constexpr auto kDirectAcceptLimit = std::chrono::seconds(25);
inline constexpr auto kRelayPairLimit = std::chrono::seconds(30);

// The waits of the route (defaults are the route's; tests shorten them).
struct HttpsSessionTimings {
  std::chrono::milliseconds commit_limit = kCommitWaitLimit;
  std::chrono::milliseconds commit_resend = kCommitResend;
  std::chrono::milliseconds accept_limit = kDirectAcceptLimit;
  std::chrono::milliseconds pair_limit = kRelayPairLimit;
  // How long a receiver still takes a connection already on its way once the peer has left the
  // hub: the sender leaves as soon as its end of the link stands, which can be before this end
  // has read the connection's preamble. It must stay well below the ladder's pause between
  // rungs (2 s): a sender whose attempt failed comes back for its next rung after that pause,
  // and a receiver still holding its old hub connection then would swallow the new rung's
  // announcement and, leaving, end that rung on the sender.
  std::chrono::milliseconds left_grace = std::chrono::seconds(1);
  OfferWaitTimings offer;
  DirectDialTimings dial;
};

struct HttpsSessionArgs {
  std::string room_code;                  // SAS context; "t#..." is a tag room
  std::string hub_url;                    // the relay's address derives from it
  std::vector<BondInterface> interfaces;  // direct rung only; empty: no pinning
  PhaseBlock phase;
  bool receiver = false;                  // listens or parks; otherwise dials
  bool relay = false;                     // through the hub's TCP relay
  bool mobile = false;
  bool transport_forced = false;          // HTTPS is this side's only transport (no QUIC rung)
};

// The link with its SAS, or one error text. Dropping the operation cancels every task it
// started (listener, parked relay connections, probes).
boost::asio::awaitable<std::expected<SessionLink, std::string>> https_session(
    signal::SignalClient client, HttpsSessionArgs args, const LinkCert& cert,
    HttpsSessionTimings timings = {});

// Sender, relay route: the relay address the receiver named may be dialled. Addresses of this
// machine's own scope (loopback, private, link-local, unspecified) are accepted only when they
// are the relay of this side's own hub (`own_relay`); other addresses must be dialable.
bool peer_relay_acceptable(const SocketAddress& named, const std::optional<SocketAddress>& own_relay);

}  // namespace nilvo::agent
