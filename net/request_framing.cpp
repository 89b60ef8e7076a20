#include "net/request_framing.hpp"

#include "core/text.hpp"

#include <boost/beast/core/string.hpp>

namespace nilvo::net {

namespace {

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A character of a host name or IPv4 address (RFC 3986 reg-name: unreserved, pct-encoded,
// sub-delims), without the comma that would make the field a list of hosts.
bool host_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~%!$&'()*+;=").find(c) != std::string_view::npos;
}

// A Host value (RFC 9112 section 3.2): uri-host [ ":" port ], the host an IP literal in
// brackets or a name; empty for a target without an authority.
bool valid_host(std::string_view v) {
  v = core::trim(v, " \t");
  if (v.empty()) return true;
  std::string_view rest;
  if (v.front() == '[') {
    const auto close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : v.substr(1, close - 1)) {
      if (!host_char(c) && c != ':') return false;
    }
    rest = v.substr(close + 1);
  } else {
    const auto colon = v.find(':');
    const auto name = v.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name) {
      if (!host_char(c)) return false;
    }
    rest = colon == std::string_view::npos ? std::string_view() : v.substr(colon);
  }
  return rest.empty() || (rest.front() == ':' && digits(rest.substr(1)));
}

}  // namespace

bool trusted_request_framing(const http::request_header<>& head) {
  std::size_t hosts = 0;
  bool host_ok = true;
  std::size_t codings = 0;
  bool chunked_alone = false;
  for (const auto& field : head) {
    const std::string_view value(field.value().data(), field.value().size());
    if (field.name() == http::field::host) {
      ++hosts;
      host_ok = host_ok && valid_host(value);
    } else if (field.name() == http::field::transfer_encoding) {
      ++codings;
      chunked_alone = boost::beast::iequals(core::trim(value, " \t"), "chunked");
    }
  }
  if (hosts > 1 || !host_ok || (hosts == 0 && head.version() >= 11)) return false;
  if (codings == 0) return true;
  return codings == 1 && chunked_alone && head.version() >= 11;
}

}  // namespace nilvo::net
