/*
 * Lists the addresses a transfer can bond and keeps the user's selection of them free of
 * duplicates.
 */
#include "gui/app/bondable_interfaces.hpp"

#include <algorithm>
#include <set>

namespace nilvo::gui {

std::vector<BondableInterface> bondable_interfaces(const std::vector<agent::LocalInterface>& interfaces) {
  std::set<std::string> with_v4;
  for (const auto& e : interfaces) {
    if (e.usable && !e.is_virtual && e.addr.is_v4()) with_v4.insert(e.name);
  }
  std::vector<BondableInterface> out;
  for (const auto& e : interfaces) {
    if (!e.usable || e.is_virtual) continue;
    if (e.addr.is_v6() && with_v4.contains(e.name)) continue;
    const std::string addr = e.addr.to_string();
    out.push_back({e.name + "  " + addr, addr});
  }
  return out;
}

void set_interface_selected(std::vector<std::string>& selected, const std::string& address, bool checked) {
  if (checked) {
    if (std::find(selected.begin(), selected.end(), address) == selected.end()) selected.push_back(address);
  } else {
    std::erase(selected, address);
  }
}

}  // namespace nilvo::gui
