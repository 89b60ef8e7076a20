#pragma once
// The machine's network addresses as the command line lists them: one entry per address,
// marked reachable (not loopback, not link-local) and virtual (the adapter's name marks a
// container bridge, VM or WSL network), reachable entries first, then non-virtual before
// virtual, otherwise in the system's order. A failed enumeration gives an empty list.

#include "agent/base/interfaces.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::cli {

struct LocalInterface {
  std::string name;
  std::optional<std::uint32_t> index;  // absent when the system reports 0
  boost::asio::ip::address ip;
  bool reachable = false;
  bool is_virtual = false;
  bool operator==(const LocalInterface&) const = default;
};

// True when the name, ASCII letters lower-cased, contains "docker", "br-", "veth", "virbr",
// "vmnet", "vboxnet", "vethernet", "hyper-v" or "wsl".
bool is_virtual_adapter_name(std::string_view name);

// False for 127.0.0.0/8, 169.254.0.0/16, ::1 and fe80::/10.
bool is_reachable_address(const boost::asio::ip::address& ip);

// The rule over a given enumeration (nothing removed, merged or deduplicated).
std::vector<LocalInterface> local_interfaces_from(std::span<const agent::AdapterAddress> enumeration);
// This machine's list.
std::vector<LocalInterface> list_interfaces();

}  // namespace nilvo::cli
