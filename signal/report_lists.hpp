#pragma once
// Bounds for the connect-ladder reports sent in "stats" and kept by the hub: at most 8 entries,
// names and errors at most 24 bytes of UTF-8 (never split inside a character), durations at
// most 4294967295 ms; and the transport names a report may carry. One home for the client's
// usage reporter (through nat/report_lists.hpp) and the hub's live-session registry and session
// history.

#include "signal/message.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal {

inline constexpr std::size_t kMaxRungEntries = 8;
inline constexpr std::size_t kMaxRungTextBytes = 24;

std::vector<RungOutcome> clamp_entries(std::vector<RungOutcome> entries);
void truncate_utf8_24(std::string& text);

// A transport name the clients report: the route a transfer used ("quic-direct",
// "https-direct", each also with "-v6", "quic-turn", "ws-relay", "https-relay") or "speedtest".
bool reported_transport(std::string_view transport);

}  // namespace nilvo::signal
