#pragma once
// The daemon's entry and its main body.
//
// Start-up steps that belong to subsystems not in this build yet are marked in daemon.cpp
// where they go (account activation, token source, firewall thread, profile key, SAS handler,
// bearer token); the named mutex and the console window have no counterpart on this platform.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace nilvo::webd {

// The daemon's main body on the runtime. Returns for a normal end (help, another daemon
// already running, the server ending); a fatal condition writes its line and ends the process
// with status 1. `words`: the command line after the program name.
boost::asio::awaitable<void> webd_run(std::vector<std::string> words);

// Builds the runtime (NILVO_WORKER_THREADS), installs it as the process-wide one and blocks on
// webd_run. The process's exit status.
int webd_main(int argc, char** argv);

}  // namespace nilvo::webd
