#pragma once
// What the two FEC lanes reported on standard error for one file (their closing lines).

#include <cstdint>
#include <optional>
#include <string_view>

namespace nilvo::agent::test {

struct SenderLaneLine {
  std::uint64_t nacks = 0;    // FecNacks answered
  std::uint64_t repairs = 0;  // repair symbols sent for them
};
struct ReceiverLaneLine {
  std::uint64_t datagrams = 0;
  std::uint64_t chunks = 0;
  std::uint64_t nacks = 0;  // FecNacks sent
  std::uint64_t asked = 0;  // symbols asked for in them
};

// The last closing line of the lane for the file `name` in `log`, or nullopt.
std::optional<SenderLaneLine> sender_lane_line(std::string_view log, std::string_view name);
std::optional<ReceiverLaneLine> receiver_lane_line(std::string_view log, std::string_view name);

}  // namespace nilvo::agent::test
