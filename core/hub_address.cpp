/*
 * Reads hub address text in two independent ways: one rewrites it into an HTTP root, the other
 * tests whether it can be dialled. Both trim white space first and then narrow a view of the
 * caller's text, copying only for the result. The test goes from scheme to forbidden bytes to
 * authority, and leaves host and port to a helper.
 */
#include "core/hub_address.hpp"

#include "core/text.hpp"

namespace nilvo::core {

std::string hub_http_root(std::string_view address) {
  auto url = trim_unicode_space(address);
  auto strip_slashes = [&url] {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  };
  strip_slashes();
  if (url.ends_with("/ws")) url.remove_suffix(3);
  strip_slashes();
  if (url.starts_with("wss://")) return "https://" + std::string(url.substr(6));
  if (url.starts_with("ws://")) return "http://" + std::string(url.substr(5));
  return std::string(url);
}

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool hex_or_colon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// "host[:port]" of an authority without user information.
bool host_and_port_ok(std::string_view hp) {
  std::string_view host;
  std::string_view rest;
  if (hp.starts_with('[')) {
    const auto close = hp.find(']');
    // A `close` of 1 is "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : hp.substr(1, close - 1))
      if (!hex_or_colon(c)) return false;
    host = hp.substr(0, close + 1);
    rest = hp.substr(close + 1);
  } else {
    const auto colon = hp.find(':');
    host = hp.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : hp.substr(colon);
    if (host.empty()) return false;
    for (char c : host)
      if (!name_char(c)) return false;
  }
  if (rest.empty()) return true;
  // The colon and at most five digits, so `port` cannot pass 99999 and the sum below cannot
  // overflow.
  if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return false;
  unsigned port = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace

std::optional<std::string> hub_address_problem(std::string_view address) {
  const auto url = trim_unicode_space(address);
  if (url.empty()) return std::nullopt;
  const std::string rule(kHubAddressRule);
  std::string_view rest;
  if (url.starts_with("wss://")) rest = url.substr(6);
  else if (url.starts_with("ws://")) rest = url.substr(5);
  else return rule;
  for (unsigned char c : rest)
    if (c <= 0x20 || c == 0x7f) return rule;
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information may hold a colon itself: "u:p@h:80" is cut to "h:80", else "p@h:80" would be
  // read as the port.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!host_and_port_ok(authority)) return rule;
  return std::nullopt;
}

}  // namespace nilvo::core
