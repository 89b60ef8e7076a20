#pragma once
// The tag service as the `/ws` session loop uses it, on the hub's tag tables: who may enter a
// tag room, and what a session that subscribes to tag events is told first.

#include "signal-server/hub_state.hpp"

#include <memory>

namespace nilvo::signal_server {

// Replay sizes: at most this many undelivered messages go to one subscription, newest kept.
inline constexpr std::int64_t kTagReplayMessages = 200;

std::shared_ptr<TagService> make_tag_service(std::shared_ptr<TagStore> store);

}  // namespace nilvo::signal_server
