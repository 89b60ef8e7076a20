/*
 * Lists the machine's adapter addresses, picks the ones to bond, and finds the local address for a
 * given target. unsettled_v6 supplies the IPv6 addresses that the enumeration leaves out. The
 * selection works only on the lists it is handed and makes no system calls, so its result is as
 * fresh as the enumeration passed in. A failed getifaddrs ends in an empty list, and a failed
 * socket step in nullopt.
 */
#include "agent/base/interfaces.hpp"

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>

namespace nilvo::agent {

namespace ip = boost::asio::ip;

namespace {

// IPv6 addresses that are not in the preferred state: still in (or failed) duplicate-address
// detection, or deprecated; from the kernel's table.
std::set<std::array<unsigned char, 16>> unsettled_v6() {
  constexpr unsigned kTentative = 0x40;
  constexpr unsigned kDeprecated = 0x20;
  constexpr unsigned kDadFailed = 0x08;
  std::set<std::array<unsigned char, 16>> out;
  std::ifstream in("/proc/net/if_inet6");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hex, index, prefix, scope, flags;
    // A line with fewer than five fields, or an address that is not 32 hex digits, is skipped; the
    // length check also keeps the substr calls below in range.
    if (!(fields >> hex >> index >> prefix >> scope >> flags) || hex.size() != 32) continue;
    unsigned f = 0;
    try {
      f = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
    } catch (...) {
      continue;
    }
    // Only addresses with at least one of the three flags are collected, so a missing or
    // unreadable table leaves the set empty and filters nothing.
    if ((f & (kTentative | kDeprecated | kDadFailed)) == 0) continue;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
      // Two hex digits make one byte, in network order: "20010db8..." starts 0x20, 0x01. The
      // enumeration compares the same byte order.
      bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    }
    out.insert(bytes);
  }
  return out;
}

}  // namespace

std::vector<AdapterAddress> enumerate_adapter_addresses() {
  std::vector<AdapterAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  const auto unsettled = unsettled_v6();
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs also reports interfaces without an address, with a null ifa_addr.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    AdapterAddress entry;
    entry.name = it->ifa_name;
    entry.index = ::if_nametoindex(it->ifa_name);
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The kernel gives the address in network byte order and address_v4 takes host order; the
      // mask test below relies on that too.
      ip::address_v4 v4(ntohl(sin->sin_addr.s_addr));
      if ((v4.to_uint() & 0xFFFF0000u) == 0xA9FE0000u) continue;  // 169.254.0.0/16
      entry.addr = v4;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<unsigned char, 16> bytes{};
      std::copy_n(sin6->sin6_addr.s6_addr, 16, bytes.begin());
      if (bytes[0] == 0xfe && bytes[1] == 0x80) continue;  // fe80::/16 (the rest of fe80::/10 is listed, unusable)
      if (unsettled.contains(bytes)) continue;
      entry.addr = ip::address_v6(bytes);
    } else {
      continue;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<BondInterface> select_usable_interfaces(const std::vector<ip::address>& requested,
                                                    const std::vector<AdapterAddress>& adapters,
                                                    const std::vector<ip::address>& lan_addresses) {
  // When two adapters hold the same address, the earlier one in the enumeration gives the name and
  // index.
  auto first_holder = [&](const ip::address& a) -> const AdapterAddress* {
    for (const auto& e : adapters) {
      if (e.addr == a) return &e;
    }
    return nullptr;
  };
  std::vector<ip::address> candidates;
  if (!requested.empty()) {
    candidates = requested;
  } else {
    std::set<std::string> v4_adapters;
    for (const auto& a : lan_addresses) {
      if (!a.is_v4()) continue;
      if (const auto* e = first_holder(a)) v4_adapters.insert(e->name);
    }
    for (const auto& a : lan_addresses) {
      if (a.is_v6()) {
        const auto* e = first_holder(a);
        if (e != nullptr && v4_adapters.contains(e->name)) continue;
      }
      candidates.push_back(a);
    }
  }
  std::vector<ip::address> unique;
  for (const auto& c : candidates) {
    // A linear search instead of a set, because the order of the candidates must survive.
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(c);
  }
  std::vector<BondInterface> out;
  if (unique.empty() || adapters.empty()) return out;
  for (const auto& c : unique) {
    const auto* e = first_holder(c);
    // Requested addresses that no adapter holds drop out here without an error.
    if (e == nullptr) continue;
    BondInterface b;
    b.ip = c;
    b.name = e->name;
    if (e->index != 0) b.index = e->index;
    out.push_back(std::move(b));
  }
  return out;
}

std::optional<ip::address> local_ip_toward(const ip::udp::endpoint& target) {
  boost::asio::io_context io;
  ip::udp::socket sock(io);
  boost::system::error_code ec;
  const bool v6 = target.address().is_v6();
  sock.open(v6 ? ip::udp::v6() : ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  sock.bind(ip::udp::endpoint(v6 ? ip::udp::v6() : ip::udp::v4(), 0), ec);
  if (ec) return std::nullopt;
  // Connecting a UDP socket only fixes the peer and makes the system choose a route and source
  // address. Before this the socket is bound to the wildcard address, so local_endpoint must be
  // read afterwards.
  sock.connect(target, ec);
  if (ec) return std::nullopt;
  auto local = sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address();
}

std::string describe_interface(const BondInterface& iface) {
  std::string out = iface.ip.to_string();
  out += " [";
  out += iface.name ? *iface.name : std::string("?");
  if (iface.index) out += fmt::format(" if#{}", *iface.index);
  out += "]";
  return out;
}

}  // namespace nilvo::agent
