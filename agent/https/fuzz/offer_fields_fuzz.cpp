// The fields a peer's HTTPS offer or answer carries through the hub: its socket addresses, its
// 32-byte token and SAS ephemeral key in base64. An address that reads is written back in the
// form it is read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/base/settings.hpp"
#include "agent/https/address_rules.hpp"

using namespace nilvo::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = parse_socket_address(text)) {
    const auto written = socket_address_text(*a);
    auto again = parse_socket_address(written);
    if (!again || *again != *a || socket_address_text(*again) != written) std::abort();
  }
  (void)decode_https_token(text);
  (void)decode_https_epk(text);
  (void)parse_port_setting(text);
  return 0;
}
