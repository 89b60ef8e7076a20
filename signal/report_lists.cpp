#include "signal/report_lists.hpp"

#include <algorithm>
#include <cstdint>

namespace nilvo::signal {

void truncate_utf8_24(std::string& text) {
  if (text.size() <= kMaxRungTextBytes) return;
  std::size_t p = kMaxRungTextBytes;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  text.resize(p);
}

std::vector<RungOutcome> clamp_entries(std::vector<RungOutcome> entries) {
  if (entries.size() > kMaxRungEntries) entries.resize(kMaxRungEntries);
  for (auto& e : entries) {
    truncate_utf8_24(e.rung);
    truncate_utf8_24(e.err);
    e.ms = std::min<std::uint64_t>(e.ms, 4294967295u);
  }
  return entries;
}

bool reported_transport(std::string_view transport) {
  static constexpr std::string_view kNames[] = {"quic-direct",    "quic-direct-v6", "https-direct", "https-direct-v6",
                                                "quic-turn",      "ws-relay",       "https-relay",  "speedtest"};
  return std::find(std::begin(kNames), std::end(kNames), transport) != std::end(kNames);
}

}  // namespace nilvo::signal
