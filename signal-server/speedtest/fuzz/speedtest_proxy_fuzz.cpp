// A PROXY v1 line as a trusted proxy (or anyone pretending to be one) may send it: the client
// address is the third field when it is an address, and an address it gives is one of the two
// families, turned into IPv4 when mapped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signal-server/speedtest/speedtest_wire.hpp"

using namespace nilvo::signal_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kProxyLineMax) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto addr = parse_proxy_v1(line);
  if (addr) {
    const auto c = canonical_ip(*addr);
    if (c.is_v6() && c.to_v6().is_v4_mapped()) std::abort();
    if (!addr->is_v4() && !addr->is_v6()) std::abort();
  }
  return 0;
}
