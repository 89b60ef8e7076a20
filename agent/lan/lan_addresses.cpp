#include "agent/lan/lan_addresses.hpp"

#include <algorithm>
#include <array>

namespace nilvo::agent {

namespace {

using boost::asio::ip::address;

int preference_class(const address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    if (b[0] == 192 && b[1] == 168) return 0;
    if (b[0] == 10) return 1;
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return 2;
    return 4;
  }
  const auto b = a.to_v6().to_bytes();
  if ((b[0] & 0xE0) == 0x20) return 3;
  return 5;
}

// Every IPv4 address before every IPv6 address, numerically within a family.
bool address_less(const address& a, const address& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_uint() < b.to_v4().to_uint();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

}  // namespace

bool is_virtual_adapter_name(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 9> kMarks = {
      "docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "vethernet", "hyper-v", "wsl"};
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

bool is_loopback_or_link_local(const address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 127 || (b[0] == 169 && b[1] == 254);
  }
  const auto v6 = a.to_v6();
  return v6.is_loopback() || v6.is_link_local();
}

std::vector<address> collect_local_addresses(std::span<const AdapterAddress> enumeration, bool skip_virtual) {
  std::vector<address> out;
  for (const auto& e : enumeration) {
    if (skip_virtual && is_virtual_adapter_name(e.name)) continue;
    if (is_loopback_or_link_local(e.addr) || e.addr.is_unspecified()) continue;
    out.push_back(e.addr);
  }
  return out;
}

std::vector<address> lan_address_order(std::vector<address> addresses) {
  std::sort(addresses.begin(), addresses.end(), address_less);
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::stable_sort(addresses.begin(), addresses.end(), [](const address& a, const address& b) {
    return preference_class(a) < preference_class(b);
  });
  return addresses;
}

std::vector<address> lan_local_addresses_from(std::span<const AdapterAddress> enumeration) {
  auto kept = collect_local_addresses(enumeration, true);
  if (kept.empty()) kept = collect_local_addresses(enumeration, false);
  kept = lan_address_order(std::move(kept));
  if (kept.size() > kMaxLanLocalAddresses) kept.resize(kMaxLanLocalAddresses);
  return kept;
}

std::vector<address> lan_local_addresses() {
  const auto list = enumerate_adapter_addresses();
  return lan_local_addresses_from(list);
}

std::vector<LocalInterface> list_interfaces_from(std::span<const AdapterAddress> enumeration) {
  std::vector<LocalInterface> out;
  out.reserve(enumeration.size());
  for (const auto& e : enumeration) {
    std::optional<std::uint32_t> index;
    if (e.index != 0) index = e.index;
    out.push_back(
        LocalInterface{e.name, e.addr, !is_loopback_or_link_local(e.addr), is_virtual_adapter_name(e.name), index});
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalInterface& a, const LocalInterface& b) {
    if (a.usable != b.usable) return a.usable;
    return !a.is_virtual && b.is_virtual;
  });
  return out;
}

std::vector<LocalInterface> list_interfaces() {
  const auto list = enumerate_adapter_addresses();
  return list_interfaces_from(list);
}

}  // namespace nilvo::agent
