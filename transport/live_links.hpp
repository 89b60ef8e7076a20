#pragma once
// The peer links that are alive in this process, so that a program that is asked to stop can
// close every one of them with a reason its peer reads at once (a QUIC peer would otherwise
// learn of it only by its liveness check). Links are held weakly: tracking keeps none alive.
//
// The reason of such a close is "stopped by <what>" (for example "stopped by SIGTERM"), code 0;
// a peer that reads it knows the other program ended and will not come back for a reconnect.
// A QUIC link carries the reason in its close. A link whose close tells the peer nothing (the
// HTTPS kind) can be given a stop notice by the session that owns its control stream: the
// notice says the reason there (a control frame) before the link is closed.

#include "transport/link.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nilvo::transport {

// Tracks `link` until it is released (any thread).
void track_live_link(const LinkPtr& link);

// Says `reason` to the peer of one link before it is closed.
using StopNotice = std::function<asio::awaitable<void>(std::string reason)>;
// Gives the tracked `link` its stop notice (replacing one given before); tracks it if need be.
void set_stop_notice(const LinkPtr& link, StopNotice notice);

// Closes every tracked link that is still alive with code 0 and "stopped by <what>"; returns
// how many it closed. Stop notices are not run.
std::size_t close_live_links(std::string_view what);
// The same, after the links' stop notices have said the reason (all at once, for at most
// `notice_limit`).
asio::awaitable<std::size_t> stop_live_links(std::string_view what, std::chrono::milliseconds notice_limit);

// Whether this process closed its links that way (it is stopping): an orderly end of a session
// after it is this side's own stop, not the peer's.
bool live_links_stopped();

// "stopped by <what>".
std::string stopped_reason(std::string_view what);
// Whether a peer's close reason is one of those.
bool is_stopped_reason(std::string_view reason);
// The error of a link whose peer was stopped with `reason`, as a QUIC close with it reads
// ("closed by peer: <reason> (code 0)"), and whether an error text is one.
std::string peer_stopped_error(std::string_view reason);
bool is_peer_stopped_error(std::string_view error);

}  // namespace nilvo::transport
