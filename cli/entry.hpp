#pragma once
// Start-up of `nilvo`: the main thread starts one worker thread (8 MiB stack, named "nilvo")
// and waits; the worker builds the runtime, on which cli_async_main parses the command line
// and runs one command.
//
// Exit status: 0 success (and help/version), 1 a failed command, 2 a rejected command line,
// 3 a failure of the VersionMismatch class, 101 when the worker ended by a fault.

#include "cli/args.hpp"
#include "core/failure.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace nilvo::cli {

inline constexpr std::size_t kWorkerStackSize = 8ull * 1024 * 1024;
// How long the exit waits for background ledger writes still running.
inline constexpr std::chrono::milliseconds kExitFlushLimit{5000};
// How long a failing run waits at exit for the closes of its QUIC connections to go out.
inline constexpr std::chrono::milliseconds kCloseFlushLimit{500};

// The program's asynchronous main: matches `args` (without the program name) against the
// command tree, sets JSON mode and runs the one command. A rejected command line and the
// requests for help or version end the process here (status 2, or 0 for help and version).
// A failure carries its class: a refusal of what the user gave (a value on the command line, a
// setting, a queue file) is Unknown, never transient; the texts of the engine, a peer or a
// server are classed by their words.
boost::asio::awaitable<std::expected<void, core::Failure>> cli_async_main(std::vector<std::string> args);

// Runs the chosen command (after the command line was parsed and JSON mode set).
boost::asio::awaitable<std::expected<void, core::Failure>> dispatch_command(Cli cli);

// The worker's body: returns the process exit code.
int cli_runtime_entry(const std::vector<std::string>& args);

// The program's main: starts the worker, waits, and returns its exit code (101 on a fault).
int cli_main_thread(int argc, char** argv);

}  // namespace nilvo::cli
