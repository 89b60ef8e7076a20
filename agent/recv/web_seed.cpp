/*
 * Decides which http and https URLs may be fetched from and keeps the state around them. A URL is
 * parsed into parts, its host goes through a resolver function, and the resulting addresses are
 * tested against the blocked ranges. web_seed_target_allowed runs that path for a yes or no, while
 * web_seed_url_check also returns the tested addresses, which seed_resolve_entry turns into text
 * for the client. Separately, seed_key reduces a URL to its origin, under which ejected seeds are
 * stored. The override and each ejected set have their own lock.
 */
#include "agent/recv/web_seed.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <shared_mutex>

#include "agent/base/settings.hpp"
#include "core/env.hpp"

namespace nilvo::agent {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool blocked_v4(const boost::asio::ip::address_v4& a) {
  auto v = a.to_uint();
  if (v == 0 || v == 0xffffffffu) return true;
  auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x7f000000u, 8) || in(0xa9fe0000u, 16) || in(0xe0000000u, 4) || in(0x64400000u, 10);
}

}  // namespace

std::expected<SeedUrl, std::string> parse_seed_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(std::string("web-seed: unparseable url"));
  const auto& u = *parsed;
  SeedUrl out;
  out.scheme = lower(u.scheme());
  std::uint16_t default_port = 0;
  if (out.scheme == "http") {
    default_port = 80;
  } else if (out.scheme == "https") {
    default_port = 443;
  } else {
    return std::unexpected(std::string("web-seed: scheme not allowed"));
  }
  if (!u.has_authority() || u.encoded_host().empty())
    return std::unexpected(std::string("web-seed: url has no host"));
  if (u.host_type() == boost::urls::host_type::ipvfuture)
    return std::unexpected(std::string("web-seed: unparseable url"));
  out.host_is_ipv4 = u.host_type() == boost::urls::host_type::ipv4;
  out.host_address = u.host_address();
  out.host = u.host_type() == boost::urls::host_type::ipv6 ? "[" + out.host_address + "]"
                                                           : lower(out.host_address);
  if (u.host_type() == boost::urls::host_type::name) out.host_address = lower(out.host_address);
  out.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) return std::unexpected(std::string("web-seed: unparseable url"));
    out.port = u.port_number();
  }
  return out;
}

std::string seed_key(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::string(url);
  const auto& u = *parsed;
  std::string scheme = lower(u.scheme());
  std::string host = lower(std::string(u.encoded_host()));
  std::uint32_t port = 0;
  if (u.has_port() && !u.port().empty()) {
    port = u.port_number();
  } else if (scheme == "http") {
    port = 80;
  } else if (scheme == "https") {
    port = 443;
  }
  return fmt::format("{}://{}:{}", scheme, host, port);
}

bool web_seed_address_blocked(const boost::asio::ip::address& address) {
  if (address.is_v4()) return blocked_v4(address.to_v4());
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return blocked_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  if (v6.is_unspecified() || v6.is_loopback()) return true;
  auto b = v6.to_bytes();
  if (b[0] == 0xff) return true;                       // ff00::/8
  // The mask keeps the top two bits of the second byte, so fe80 through febf match and fec0 does
  // not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return false;
}

SeedResolver system_seed_resolver() {
  return [](const std::string& host, std::uint16_t port)
             -> std::expected<std::vector<boost::asio::ip::address>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    auto service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
    std::vector<boost::asio::ip::address> out;
    for (auto* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &sa->sin_addr, 4);
        out.emplace_back(boost::asio::ip::address_v4(bytes));
      } else if (p->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sa->sin6_addr, 16);
        out.emplace_back(boost::asio::ip::address_v6(bytes, sa->sin6_scope_id));
      }
    }
    ::freeaddrinfo(res);
    // unique drops only neighbouring duplicates, hence the sort first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
}

std::expected<std::optional<SeedPin>, std::string> web_seed_url_check(std::string_view url,
                                                                       const SeedResolver& resolve) {
  auto parsed = parse_seed_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  // An empty optional is success without a pin, not a failure; the resolver is not called.
  if (parsed->host_is_ipv4) return std::optional<SeedPin>{};
  auto addrs = resolve(parsed->host_address, parsed->port);
  if (!addrs)
    return std::unexpected(fmt::format("web-seed: cannot resolve {}: {}", parsed->host, addrs.error()));
  if (addrs->empty())
    return std::unexpected(fmt::format("web-seed: cannot resolve {}: no address", parsed->host));
  // One blocked address refuses the whole host; the remaining ones are not kept as a smaller pin.
  for (const auto& a : *addrs) {
    if (web_seed_address_blocked(a))
      return std::unexpected(fmt::format("web-seed: {} resolves to a disallowed address", parsed->host));
  }
  return std::optional<SeedPin>(SeedPin{parsed->host_address, parsed->port, std::move(*addrs)});
}

std::string seed_resolve_entry(const SeedPin& pin) {
  std::string list;
  for (const auto& a : pin.addresses) {
    if (!list.empty()) list += ',';
    list += a.is_v6() ? "[" + a.to_v6().to_string() + "]" : a.to_string();
  }
  // An IPv6 literal host is written in brackets, as in the URL.
  std::string host = pin.host.find(':') != std::string::npos ? "[" + pin.host + "]" : pin.host;
  return fmt::format("{}:{}:{}", host, pin.port, list);
}

bool web_seed_target_allowed(std::string_view url, const SeedResolver& resolve) {
  if (web_seed_allow_local()) return true;
  auto parsed = parse_seed_url(url);
  if (!parsed) return false;
  auto addrs = resolve(parsed->host_address, parsed->port);
  // none_of is true for an empty list, so a host without addresses has to be refused before it.
  if (!addrs || addrs->empty()) return false;
  return std::none_of(addrs->begin(), addrs->end(),
                      [](const auto& a) { return web_seed_address_blocked(a); });
}

std::optional<std::string> web_seed_candidate(const std::vector<std::string>& catalog_seeds, std::uint64_t index,
                                              std::size_t selected_count,
                                              const std::optional<std::string>& override_url) {
  // An index past the end of the list and an entry that is blank after trimming both fall through
  // to the override.
  if (index < catalog_seeds.size()) {
    auto entry = core::env::trim_ascii(catalog_seeds[index]);
    if (!entry.empty()) return std::string(entry);
  }
  if (selected_count == 1 && override_url && !override_url->empty()) return *override_url;
  return std::nullopt;
}

namespace {
std::shared_mutex g_override_mutex;
std::optional<std::string> g_override;
}  // namespace

void set_web_seed_override(std::optional<std::string> url) {
  std::unique_lock lock(g_override_mutex);
  // An empty text is never stored, so readers see either no value or a non-empty URL.
  if (url && !url->empty()) {
    g_override = std::move(url);
  } else {
    g_override.reset();
  }
}

std::optional<std::string> web_seed_override() {
  std::shared_lock lock(g_override_mutex);
  return g_override;
}

bool seed_ejected(const EjectedSeeds& seeds, std::string_view url) {
  auto key = seed_key(url);
  std::lock_guard lock(seeds.mutex);
  return seeds.keys.contains(key);
}

void eject_seed(EjectedSeeds& seeds, std::string_view url) {
  auto key = seed_key(url);
  std::lock_guard lock(seeds.mutex);
  // Inserting a key that is already present changes nothing, so several workers or sessions may
  // eject the same seed.
  seeds.keys.insert(std::move(key));
}

}  // namespace nilvo::agent
