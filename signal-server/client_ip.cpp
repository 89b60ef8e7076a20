#include "signal-server/client_ip.hpp"

#include "core/env.hpp"
#include "net/conn_limits.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace nilvo::signal_server {

namespace ip = boost::asio::ip;

ip::address unmap_v4(const ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

std::string address_group_key(const ip::address& addr) {
  auto group = net::address_group(addr);
  return group.is_v4() ? group.to_string() : group.to_string() + "/64";
}

namespace {

bool visible_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7F) || u == '\t';
  });
}

std::optional<ip::address> parse_ip(std::string_view text) {
  text = core::env::trim_ascii(text);
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return unmap_v4(a);
}

// Every field line of `name` in order, joined with ", " (RFC 9110 section 5.3): a proxy that
// appends a line of its own after the client's writes the last entries. Nullopt: no such field.
std::optional<std::string> joined_field(const net::HttpRequest& req, std::string_view name) {
  std::optional<std::string> out;
  const auto [first, last] = req.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = first; it != last; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    if (out) *out += ", ";
    else out.emplace();
    *out += value;
  }
  return out;
}

bool trusted(const ip::address& a, const std::vector<AddressRange>& proxies) {
  return std::any_of(proxies.begin(), proxies.end(), [&](const AddressRange& r) { return r.contains(a); });
}

}  // namespace

ip::address client_ip(const ip::address& raw_peer, const net::HttpRequest& req, bool trust_forwarded,
                      const std::vector<AddressRange>& proxies) {
  ip::address peer = unmap_v4(raw_peer);
  if (!trust_forwarded || proxies.empty() || !trusted(peer, proxies)) return peer;
  const auto xff = joined_field(req, "x-forwarded-for");
  if (xff && visible_text(*xff)) {
    std::string_view rest = *xff;
    std::optional<ip::address> chosen;
    // Walk from the right: the nearest hop not run by us is the client as far as we can tell.
    while (true) {
      auto comma = rest.rfind(',');
      auto piece = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
      auto a = parse_ip(piece);
      if (!a) break;
      chosen = a;
      if (!trusted(*a, proxies)) break;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
    if (chosen) return *chosen;
  }
  // The trusted peer's own X-Real-IP line is the last: one the client sent comes before it.
  const auto [first, last] = req.equal_range("x-real-ip");
  std::optional<std::string_view> real;
  for (auto it = first; it != last; ++it) real = std::string_view(it->value().data(), it->value().size());
  if (real && visible_text(*real)) {
    if (auto a = parse_ip(*real)) return *a;
  }
  return peer;
}

}  // namespace nilvo::signal_server
