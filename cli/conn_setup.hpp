#pragma once
// Turning the connection options of a transfer command into the engine's ConnConfig, and the
// compression choice of the sending side.

#include "agent/base/conn_config.hpp"
#include "agent/send/sender_session.hpp"
#include "cli/args.hpp"

#include <cstdint>

namespace nilvo::cli {

inline constexpr std::uint64_t kWaitForeverSecs = 31'536'000;  // 365 days for --wait 0

// Never fails: TURN servers from the environment, --wait 0 as 365 days, --bandwidth as the
// engine's rate cap (agent::host_bandwidth_cap), the switches copied.
agent::ConnConfig build_conn_config(const ConnArgs& args);

// --compress/--compress-level when --compress names a codec, else NILVO_COMPRESS; a file over the
// account's plan limit stops the whole send.
agent::SenderOptions sender_options(const ConnArgs& args);

}  // namespace nilvo::cli
