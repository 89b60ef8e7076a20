/*
 * Forwards each line to the runtime's event emitter under the category "hub".
 */
#include "signal-server/hub_log.hpp"

namespace nilvo::signal_server {

void hub_log(runtime::EventLevel level, std::string line) { runtime::emit("hub", level, std::move(line)); }

}  // namespace nilvo::signal_server
