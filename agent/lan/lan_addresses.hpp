#pragma once
// Local address choices shared by the LAN route, multiconnect bonding and the addresses that a
// listening peer advertises: the virtual-adapter test, the ordered list of addresses worth
// offering to a peer, and the full interface list with usable/virtual flags that the command
// line's `interfaces`, the daemon's GET /api/interfaces and the desktop client show.
//
// The *_from forms are the pure rules over a given adapter enumeration (agent/base/interfaces.hpp);
// the plain forms enumerate the machine (an enumeration failure counts as no interfaces).

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/interfaces.hpp"

namespace nilvo::agent {

inline constexpr std::size_t kMaxLanLocalAddresses = 8;

struct LocalInterface {
  std::string name;
  boost::asio::ip::address addr;
  bool usable = false;   // not loopback and not link-local (the unspecified address counts)
  bool is_virtual = false;  // is_virtual_adapter_name(name)
  std::optional<std::uint32_t> index;  // the interface index; absent when the system reports 0

  bool operator==(const LocalInterface&) const = default;
};

// True when the name (ASCII letters lower-cased) contains "docker", "br-", "veth", "virbr",
// "vmnet", "vboxnet", "vethernet", "hyper-v" or "wsl".
bool is_virtual_adapter_name(std::string_view name);

// Loopback (127.0.0.0/8, ::1) or link-local (169.254.0.0/16, fe80::/10).
bool is_loopback_or_link_local(const boost::asio::ip::address& addr);

// The addresses of `enumeration` worth offering on a LAN, in its order, repeats kept: neither
// loopback, link-local nor unspecified, and with `skip_virtual` none of a virtual adapter.
std::vector<boost::asio::ip::address> collect_local_addresses(std::span<const AdapterAddress> enumeration,
                                                              bool skip_virtual);

// Deduplicated and in LAN preference order: 192.168/16, 10/8, 172.16/12, IPv6 2000::/3, other
// IPv4, other IPv6; within a class every IPv4 address before every IPv6 one, then by bytes.
std::vector<boost::asio::ip::address> lan_address_order(std::vector<boost::asio::ip::address> addresses);

// The LAN addresses this machine offers: collect_local_addresses skipping virtual adapters,
// again without skipping them only when that gives nothing, in lan_address_order, the first 8.
std::vector<boost::asio::ip::address> lan_local_addresses_from(
    std::span<const AdapterAddress> enumeration);
std::vector<boost::asio::ip::address> lan_local_addresses();

// One entry per address: usable before unusable, then non-virtual before virtual, otherwise in
// enumeration order.
std::vector<LocalInterface> list_interfaces_from(std::span<const AdapterAddress> enumeration);
std::vector<LocalInterface> list_interfaces();

}  // namespace nilvo::agent
