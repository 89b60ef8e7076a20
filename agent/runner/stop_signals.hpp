#pragma once
// How a program ends when it is asked to stop (SIGINT, SIGTERM): it first stops what it serves
// (the daemon's listener), closes its live peer links with the reason "stopped by <signal>" (an
// HTTPS link's session says it on the control stream first), gives those closes a moment to leave, and then ends as the signal would have ended it (same
// exit status, no error line). The command line, the daemon and the desktop client install it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace nilvo::agent {

// How long the closes of the live links get before the process ends.
inline constexpr std::chrono::milliseconds kStopCloseGrace{250};

// Waits for SIGINT or SIGTERM, then does the above; the process does not survive it.
// `stop_serving`, when given, runs first, on the handler's executor.
boost::asio::awaitable<void> stop_on_signal(std::function<void()> stop_serving = {});

}  // namespace nilvo::agent
