#pragma once
// The daemon's lines on standard error: one line per event, no time stamps or levels. The
// daemon keeps no log file: what it writes goes only to the terminal (or wherever the user
// sent standard error).

#include <string_view>

namespace nilvo::webd {

// Writes `line` and a line end in one write.
void say(std::string_view line);

// Writes `line` and ends the process at once with status 1 (background work is not waited for).
[[noreturn]] void fatal(std::string_view line);

// Writes `line` and ends the process at once with status 0: the start found a daemon already
// running and handed the user to it, which is no failure of the start.
[[noreturn]] void leave(std::string_view line);

}  // namespace nilvo::webd
