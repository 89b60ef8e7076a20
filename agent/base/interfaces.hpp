#pragma once
// Local interfaces for multiconnect bonding.
//
// The adapter enumeration is shared by every address choice of the session set-up (bonding,
// LAN addresses, HTTPS advertisements): one entry per unicast address in the preferred state
// (IPv6: its duplicate-address detection finished, not deprecated), IPv4 169.254.0.0/16 and IPv6
// fe80::/16 left out, with the adapter's name and its interface index. A failed enumeration is
// an empty one.
//
// `usable_interfaces(requested)` itself lives in agent/session/interfaces.hpp: with nothing
// requested it starts from the LAN address list of agent/lan. The selection rule is here.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::agent {

struct BondInterface {
  boost::asio::ip::address ip;
  std::optional<std::string> name;    // adapter name (always present in records made here)
  std::optional<std::uint32_t> index; // interface index for ip's family; absent when 0
  bool operator==(const BondInterface&) const = default;
};

struct AdapterAddress {
  std::string name;
  boost::asio::ip::address addr;
  std::uint32_t index = 0;
  bool operator==(const AdapterAddress&) const = default;
};

// This machine's adapter addresses (rules above), in the system's order.
std::vector<AdapterAddress> enumerate_adapter_addresses();

// The bonding rule over a given enumeration:
// - requested addresses, in order; or, when none were requested, `lan_addresses` with every
//   IPv6 address dropped whose first holder is an adapter that also holds one of the listed
//   IPv4 addresses (one address per adapter, IPv4 preferred);
// - repeats dropped (first kept); an empty enumeration or candidate list gives nothing;
// - each candidate that an adapter holds becomes a record with that adapter's name and index.
std::vector<BondInterface> select_usable_interfaces(
    const std::vector<boost::asio::ip::address>& requested,
    const std::vector<AdapterAddress>& adapters,
    const std::vector<boost::asio::ip::address>& lan_addresses);

// The local IP address the system would use toward `target` (a connected UDP socket; nothing
// is sent). nullopt on any failure.
std::optional<boost::asio::ip::address> local_ip_toward(const boost::asio::ip::udp::endpoint& target);

// "addr [name if#index]" as the multiconnect lines print an interface ("?" for no name).
std::string describe_interface(const BondInterface& iface);

}  // namespace nilvo::agent
