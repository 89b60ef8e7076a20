#pragma once
// The daemon's entry and its main body: the start-up that composes the shell (options, token,
// listener, guards, events) with the families (transfers, machine tools, storage, cloud, tags),
// their state and their start-up tasks. The console window has no counterpart on this platform.

#include "net/http_server.hpp"
#include "webd/shell/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace nilvo::webd {

// A state with every handle of the shell and the families created empty (tests and start-up
// fill the texts).
WebdState make_webd_state();

// Connections that have not passed the request guards (none of their requests carried the
// token): at most this many at once.
inline constexpr std::size_t kUnauthorizedConnections = 256;

// How the daemon serves its router: the default limits, with `kUnauthorizedConnections` as the
// bound of the connections that have not passed the guards (a connection that passed them, or
// carries the events socket, no longer counts). At the bound a refused connection that only
// lingers, or one idle before its first request for 250 ms, makes room for a new one.
net::HttpServerOptions daemon_server_options();

// The daemon's main body on the runtime. Returns for a normal end (help, another daemon
// already running, the server ending); a fatal condition writes its line and ends the process
// with status 1. `words`: the command line after the program name.
boost::asio::awaitable<void> webd_run(std::vector<std::string> words);

// Builds the runtime (NILVO_WORKER_THREADS), installs it as the process-wide one and blocks on
// webd_run. The process's exit status.
int webd_main(int argc, char** argv);

}  // namespace nilvo::webd
