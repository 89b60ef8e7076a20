#include "cli/local_interfaces.hpp"

#include "agent/lan/lan_addresses.hpp"

#include <algorithm>

namespace nilvo::cli {

bool is_virtual_adapter_name(std::string_view name) { return agent::is_virtual_adapter(name); }

bool is_reachable_address(const boost::asio::ip::address& ip) { return !agent::is_loopback_or_link_local(ip); }

std::vector<LocalInterface> local_interfaces_from(std::span<const agent::AdapterAddress> enumeration) {
  std::vector<LocalInterface> out;
  out.reserve(enumeration.size());
  for (const auto& e : enumeration) {
    std::optional<std::uint32_t> index;
    if (e.index != 0) index = e.index;
    out.push_back(LocalInterface{e.name, index, e.addr, is_reachable_address(e.addr),
                                 is_virtual_adapter_name(e.name)});
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalInterface& a, const LocalInterface& b) {
    if (a.reachable != b.reachable) return a.reachable;
    return !a.is_virtual && b.is_virtual;
  });
  return out;
}

std::vector<LocalInterface> list_interfaces() {
  const auto enumeration = agent::enumerate_adapter_addresses();
  return local_interfaces_from(enumeration);
}

}  // namespace nilvo::cli
