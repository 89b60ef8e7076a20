// mDNS responses from anyone on the link, asked about "peer-1.local" and, when the input starts
// with a name line, about that name. Malformed input is an error, never a crash or a hang; our
// own query (not a response) gives no addresses and no error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "nat/mdns/mdns_message.hpp"

using namespace nilvo::nat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  (void)parse_mdns_response(message, "peer-1.local");

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view name = text.substr(0, nl);
  (void)parse_mdns_response(message.subspan(nl + 1), name);
  if (!check_mdns_name(name)) return 0;
  const auto query = build_mdns_query(name, static_cast<std::uint16_t>(size));
  auto own = parse_mdns_response(query, name);
  if (!own || !own->empty()) std::abort();
  return 0;
}
