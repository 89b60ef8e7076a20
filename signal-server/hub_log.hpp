#pragma once
// The hub's log lines ("nilvo-signal: ...", "[hub] ..."): events of the category "hub", which
// the program that runs the hub prints.
#include <string>

#include "runtime/events.hpp"

namespace nilvo::signal_server {

void hub_log(runtime::EventLevel level, std::string line);

}  // namespace nilvo::signal_server
