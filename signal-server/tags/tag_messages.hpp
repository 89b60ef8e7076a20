#pragma once
// Chat messages between trusted contacts, kept by the hub until read or 30 days old.
//
//   POST /tag/messages               {"to","body"}        -> {"id","ts"}
//   GET  /tag/messages?peer=&before=&limit=               -> {"messages":[{"body","dir","id","seq","ts"}]}
//   POST /tag/messages/{id}/delete                        -> {}
//
// One rate bucket "message" (60 a minute) for all three; bodies up to 4096 bytes; at most 500
// undelivered messages from one sender to one recipient.

#include "net/router.hpp"
#include "signal-server/hub_state.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nilvo::signal_server {

inline constexpr std::size_t kTagMessageMaxBytes = 4096;
inline constexpr std::int64_t kTagMailboxLimit = 500;

void mount_tag_message_routes(net::Router& router, const HubHandle& hub);

}  // namespace nilvo::signal_server
