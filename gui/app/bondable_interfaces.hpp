#pragma once
// The interfaces a transfer can bond (multiconnect): the rule the settings page's interface list
// and the speed test's share.

#include "agent/lan/lan_addresses.hpp"

#include <string>
#include <vector>

namespace nilvo::gui {

// One entry of the interface list: the check box's label and the address it stands for.
struct BondableInterface {
  std::string label;    // name, two spaces, address
  std::string address;  // dotted IPv4 or standard IPv6 text
};
// The usable, non-virtual addresses in their order; IPv6 ones only of interfaces without a usable
// non-virtual IPv4 address.
std::vector<BondableInterface> bondable_interfaces(const std::vector<agent::LocalInterface>& interfaces);
// Checking appends the address (when absent); unchecking removes every copy of it.
void set_interface_selected(std::vector<std::string>& selected, const std::string& address, bool checked);

}  // namespace nilvo::gui
