// The speed-test port's stream header as any client may send it: the 4-byte length and the
// JSON body. A length outside 1..4096 is refused; a header that parses names at most one op and
// one duration, and every failure carries the "header json: " prefix.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "signal-server/speedtest/speedtest_wire.hpp"

using namespace nilvo::signal_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::array<std::uint8_t, 4> len_bytes{data[0], data[1], data[2], data[3]};
  const auto len = tcp_header_length(len_bytes);
  const std::uint32_t raw = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                            (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
  if (len.has_value() != (raw >= 1 && raw <= 4096)) std::abort();
  const std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);
  const auto header = parse_tcp_header(body);
  if (!header && !header.error().starts_with("header json: ")) std::abort();
  return 0;
}
