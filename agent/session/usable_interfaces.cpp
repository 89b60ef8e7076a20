#include "agent/session/usable_interfaces.hpp"

#include "agent/lan/lan_addresses.hpp"

namespace nilvo::agent {

std::vector<BondInterface> usable_interfaces(const std::vector<boost::asio::ip::address>& requested) {
  const auto adapters = enumerate_adapter_addresses();
  std::vector<boost::asio::ip::address> lan;
  if (requested.empty()) lan = lan_local_addresses_from(adapters);
  return select_usable_interfaces(requested, adapters, lan);
}

}  // namespace nilvo::agent
