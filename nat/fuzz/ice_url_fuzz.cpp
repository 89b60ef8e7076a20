// STUN and TURN server URLs from settings and from the hub: a URL that parses, written back in
// full form, must parse to the same server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nat/ice_url.hpp"

using namespace nilvo::nat;

namespace {

std::string full_form(const IceUrl& u) {
  static constexpr const char* kSchemes[] = {"stun", "stuns", "turn", "turns"};
  std::string out = kSchemes[static_cast<int>(u.scheme)];
  out += "://";
  const bool bracket = u.host.find(':') != std::string::npos || u.host.starts_with('[');
  out += bracket ? "[" + u.host + "]" : u.host;
  out += ":" + std::to_string(u.port);
  if (u.is_turn()) out += u.transport == IceTransport::Tcp ? "?transport=tcp" : "?transport=udp";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = parse_ice_url(text);
  if (!url) return 0;
  if (url->host.empty() || url->port == 0) std::abort();
  const std::string again = full_form(*url);
  auto second = parse_ice_url(again);
  if (!second || second->scheme != url->scheme || second->host != url->host || second->port != url->port ||
      second->transport != url->transport)
    std::abort();
  return 0;
}
