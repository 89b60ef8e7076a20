#pragma once
// The daemon's entry and its main body: the start-up that composes the shell (options, token,
// listener, guards, events) with the families (transfers, machine tools, storage, cloud, tags),
// their state and their start-up tasks. The console window has no counterpart on this platform.

#include "webd/shell/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace nilvo::webd {

// A state with every handle of the shell and the families created empty (tests and start-up
// fill the texts).
WebdState make_webd_state();

// The daemon's main body on the runtime. Returns for a normal end (help, another daemon
// already running, the server ending); a fatal condition writes its line and ends the process
// with status 1. `words`: the command line after the program name.
boost::asio::awaitable<void> webd_run(std::vector<std::string> words);

// Builds the runtime (NILVO_WORKER_THREADS), installs it as the process-wide one and blocks on
// webd_run. The process's exit status.
int webd_main(int argc, char** argv);

}  // namespace nilvo::webd
