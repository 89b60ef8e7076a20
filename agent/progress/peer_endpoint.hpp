#pragma once
// What a front end shows of the far end of a running transfer beside a peer speed test: the
// far end's public address and the link's round-trip time. The daemon's speed-test routes and
// the desktop's speed-test dialog both read them.

#include "agent/progress/transfer_progress.hpp"

#include <optional>
#include <string>

namespace nilvo::transport {
class QuicConnection;
}

namespace nilvo::agent {

// The far end's public address: the one it reported (not on a LAN session, whose peer is the
// link's own remote end), else the remote address of a direct QUIC link (never a relay's; none
// without a connection).
std::optional<std::string> far_end_address(const TransferProgress& progress, const transport::QuicConnection* connection,
                                           bool relayed, bool lan = false);

// This end's address: its public one when it is known, else, on a direct QUIC link, the local
// address the link's packets leave from (the one the system routes to the far end by; none
// through a relay or without a connection).
std::optional<std::string> near_end_address(const TransferProgress& progress, const transport::QuicConnection* connection,
                                            bool relayed);

// The link's smoothed round-trip time in milliseconds (single precision); none without a
// connection or when not finite.
std::optional<double> link_rtt_ms(const transport::QuicConnection* connection);

}  // namespace nilvo::agent
