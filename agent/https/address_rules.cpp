#include "agent/https/address_rules.hpp"

#include "agent/base/settings.hpp"
#include "agent/lan/lan_addresses.hpp"
#include "core/crypto.hpp"
#include "core/userdirs.hpp"
#include "net/listener.hpp"
#include "runtime/blocking_pool.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace nilvo::agent {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::address_v6;

namespace {

bool in_v4(const address_v4& ip, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip.to_uint() & mask) == (net & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

bool is_private_v4(const address_v4& ip) { return !is_public_ipv4(ip); }

// The system resolver's first answer for host and port (blocking).
std::expected<SocketAddress, std::string> resolve_blocking(const std::string& host,
                                                           const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  for (addrinfo* p = res; p; p = p->ai_next) {
    SocketAddress ep;
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6) {
      if (p->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      ep.resize(p->ai_addrlen);
      return ep;
    }
  }
  return std::unexpected(std::string());  // empty: no address
}

}  // namespace

std::string socket_address_text(const SocketAddress& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (text.starts_with(':')) return std::nullopt;  // a peer names its host
  const auto parsed = net::parse_socket_address(text);
  if (!parsed) return std::nullopt;
  return SocketAddress(parsed->first, parsed->second);
}

asio::awaitable<std::expected<SocketAddress, std::string>> resolve_first_address(std::string text) {
  if (auto literal = parse_socket_address(text)) co_return *literal;
  const auto colon = text.rfind(':');
  std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  std::string port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::expected<SocketAddress, std::string> r;
  if (colon == std::string::npos) {
    r = std::unexpected(std::string("missing port"));
  } else {
    auto lookup = [host, port] { return resolve_blocking(host, port); };
    auto resolving = runtime::run_blocking(std::move(lookup));
    r = co_await std::move(resolving);
  }
  if (r) co_return *r;
  if (r.error().empty()) co_return std::unexpected(fmt::format("https: no address for {}", text));
  co_return std::unexpected(fmt::format("https: cannot resolve {}: {}", text, r.error()));
}

std::expected<HttpsToken, std::string> decode_https_token(std::string_view text) {
  auto bytes = core::base64_decode(text);
  if (!bytes) return std::unexpected(std::string("https: peer sent a malformed token"));
  if (bytes->size() != 32) return std::unexpected(std::string("https: peer token is not 32 bytes"));
  HttpsToken out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::expected<std::array<std::uint8_t, 32>, std::string> decode_https_epk(std::string_view text) {
  auto bytes = core::base64_decode(text);
  if (!bytes || bytes->size() != 32)
    return std::unexpected(std::string("https: peer offer/answer missing/invalid SAS ephemeral key"));
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string relay_address_from_hub_url(std::string_view url) {
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    rest = rest.substr(p + 3);
    if (auto q = rest.find("://"); q != std::string_view::npos) rest = rest.substr(0, q);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  // A bracketed IPv6 literal without a port keeps its brackets whole.
  const bool bare_v6 = rest.size() >= 2 && rest.front() == '[' && rest.back() == ']';
  if (!bare_v6) {
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  }
  return fmt::format("{}:{}", rest, kHubRelayPort);
}

std::string https_relay_address(std::string_view hub_url) {
  if (auto setting = relay_tcp_setting()) return std::move(*setting);
  return relay_address_from_hub_url(hub_url);
}

std::string advertised_addresses_from(std::optional<std::string_view> setting,
                                      const std::vector<address>& local, std::uint16_t port) {
  std::string out;
  auto add = [&out](const std::string& entry) {
    if (!out.empty()) out += ',';
    out += entry;
  };
  if (setting) {
    std::string_view rest = *setting;
    for (;;) {
      const auto comma = rest.find(',');
      auto piece = core::trim_unicode_space(rest.substr(0, comma));
      if (!piece.empty()) {
        boost::system::error_code ec4, ec6;
        auto ip4 = asio::ip::make_address_v4(std::string(piece), ec4);
        auto ip6 = ec4 ? asio::ip::make_address_v6(std::string(piece), ec6) : address_v6();
        if (!ec4) add(socket_address_text(SocketAddress(ip4, port)));
        else if (!ec6 && ip6.scope_id() == 0) add(socket_address_text(SocketAddress(ip6, port)));
        else add(fmt::format("{}:{}", piece, port));
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    if (!out.empty()) return out;
  }
  for (const auto& ip : local) add(socket_address_text(SocketAddress(ip, port)));
  if (!out.empty()) return out;
  return fmt::format("127.0.0.1:{}", port);
}

std::string advertised_addresses(std::uint16_t port) {
  auto setting = advertise_ip_setting();
  std::optional<std::string_view> view;
  if (setting) view = *setting;
  return advertised_addresses_from(view, local_advertise_addresses(), port);
}

std::vector<address> local_advertise_addresses() { return lan_local_addresses(); }

bool is_native_ipv6(const address& ip) { return ip.is_v6() && !ip.to_v6().is_v4_mapped(); }

bool is_public_ipv4(const address_v4& ip) {
  return !(in_v4(ip, v4(10, 0, 0, 0), 8) || in_v4(ip, v4(127, 0, 0, 0), 8) ||
           in_v4(ip, v4(172, 16, 0, 0), 12) || in_v4(ip, v4(192, 168, 0, 0), 16) ||
           in_v4(ip, v4(169, 254, 0, 0), 16) || in_v4(ip, v4(100, 64, 0, 0), 10));
}

bool is_local_scope_ip(const address& ip) {
  if (ip.is_v6()) {
    const auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return is_local_scope_ip(address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6)));
    const auto b = v6.to_bytes();
    return v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || (b[0] & 0xfe) == 0xfc;
  }
  const auto a = ip.to_v4();
  return a.is_unspecified() || is_private_v4(a);
}

}  // namespace nilvo::agent
