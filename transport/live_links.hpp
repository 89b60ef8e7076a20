#pragma once
// The peer links that are alive in this process, so that a program that is asked to stop can
// close every one of them with a reason its peer reads at once (a QUIC peer would otherwise
// learn of it only by its idle time-out). Links are held weakly: tracking keeps none alive.
//
// The reason of such a close is "stopped by <what>" (for example "stopped by SIGTERM"), code 0;
// a peer that reads it knows the other program ended and will not come back for a reconnect.

#include "transport/link.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nilvo::transport {

// Tracks `link` until it is released (any thread).
void track_live_link(const LinkPtr& link);

// Closes every tracked link that is still alive with code 0 and "stopped by <what>"; returns
// how many it closed.
std::size_t close_live_links(std::string_view what);

// "stopped by <what>".
std::string stopped_reason(std::string_view what);
// Whether a peer's close reason is one of those.
bool is_stopped_reason(std::string_view reason);

}  // namespace nilvo::transport
