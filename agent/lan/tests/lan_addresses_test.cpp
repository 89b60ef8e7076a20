// Virtual-adapter test and the address choices over given adapter enumerations.

#include <gtest/gtest.h>

#include "agent/lan/lan_addresses.hpp"

namespace nilvo::agent {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;

AdapterAddress at(std::string name, const char* ip, std::uint32_t index = 1) {
  return AdapterAddress{std::move(name), make_address(ip), index};
}

std::vector<std::string> texts(const std::vector<address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

TEST(LanAddresses, VirtualAdapterNames) {
  for (const char* v : {"vEthernet (Default Switch)", "Docker Desktop", "BR-LAN", "br-1a2b3c", "veth12ab",
                        "virbr0", "VMware vmnet8", "VirtualBox Host-Only vboxnet0", "Hyper-V Virtual",
                        "vEthernet (WSL)", "docker0"}) {
    EXPECT_TRUE(is_virtual_adapter_name(v)) << v;
  }
  for (const char* p : {"Ethernet 2", "Wi-Fi", "eth0", "wlan0", "enp3s0", "lan0", "Ethernet (Bridge)"}) {
    EXPECT_FALSE(is_virtual_adapter_name(p)) << p;
  }
}

TEST(LanAddresses, UsableAddressesOrderAndFilter) {
  struct Case {
    const char* what;
    std::vector<AdapterAddress> adapters;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"192.168 before 10/8",
       {at("Wi-Fi", "10.1.2.3"), at("Ethernet", "192.168.1.20")},
       {"192.168.1.20", "10.1.2.3"}},
      {"preference classes then numeric order",
       {at("e", "2001:db8::5"), at("e", "fd00::1"), at("e", "8.8.4.4"), at("e", "172.20.0.1"),
        at("e", "10.0.0.9"), at("e", "10.0.0.2"), at("e", "192.168.0.7"), at("e", "172.32.0.1")},
       {"192.168.0.7", "10.0.0.2", "10.0.0.9", "172.20.0.1", "2001:db8::5", "8.8.4.4", "172.32.0.1",
        "fd00::1"}},
      {"loopback, link-local and unspecified never listed; duplicates dropped",
       {at("lo", "127.0.0.1"), at("lo", "::1"), at("e", "169.254.3.4"), at("e", "fe80::1"),
        at("e", "0.0.0.0"), at("e", "::"), at("e", "10.0.0.1"), at("f", "10.0.0.1")},
       {"10.0.0.1"}},
      {"virtual adapters only when nothing else",
       {at("lo", "127.0.0.1"), at("docker0", "172.17.0.1"), at("vEthernet (WSL)", "192.168.50.1")},
       {"192.168.50.1", "172.17.0.1"}},
      {"physical IPv6 only: no IPv4 of a virtual adapter",
       {at("Ethernet", "2001:db8::7"), at("docker0", "172.17.0.1")},
       {"2001:db8::7"}},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(lan_local_addresses_from(c.adapters)), c.expected) << c.what;

  std::vector<AdapterAddress> twelve;
  for (int i = 12; i >= 1; --i) twelve.push_back(at("e", ("10.0.0." + std::to_string(i)).c_str()));
  twelve.push_back(at("e", "192.168.9.9"));
  const auto got = texts(lan_local_addresses_from(twelve));
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.9.9", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4",
                                           "10.0.0.5", "10.0.0.6", "10.0.0.7"}));
}

TEST(LanAddresses, ListInterfacesFlagsAndOrder) {
  const std::vector<AdapterAddress> adapters = {
      at("lo", "127.0.0.1"),        at("docker0", "172.17.0.1"), at("Ethernet", "fe80::2"),
      at("Ethernet", "192.168.1.4"), at("Wi-Fi", "0.0.0.0"),     at("veth0", "::1"),
  };
  const auto list = list_interfaces_from(adapters);
  std::vector<std::tuple<std::string, std::string, bool, bool>> got;
  for (const auto& e : list) got.emplace_back(e.name, e.addr.to_string(), e.usable, e.is_virtual);
  const std::vector<std::tuple<std::string, std::string, bool, bool>> expected = {
      {"Ethernet", "192.168.1.4", true, false}, {"Wi-Fi", "0.0.0.0", true, false},
      {"docker0", "172.17.0.1", true, true},    {"lo", "127.0.0.1", false, false},
      {"Ethernet", "fe80::2", false, false},    {"veth0", "::1", false, true},
  };
  EXPECT_EQ(got, expected);
}

TEST(LanAddresses, ListInterfacesIndexAndAdapterNames) {
  const std::vector<AdapterAddress> enumeration{
      {"lo", boost::asio::ip::make_address("127.0.0.1"), 1},
      {"vEthernet (WSL)", boost::asio::ip::make_address("172.20.0.1"), 7},
      {"lo", boost::asio::ip::make_address("::1"), 1},
      {"Ethernet", boost::asio::ip::make_address("192.168.1.10"), 0},
      {"Docker Desktop", boost::asio::ip::make_address("10.1.0.1"), 9},
      {"eth1", boost::asio::ip::make_address("127.5.5.5"), 3},
      {"eth1", boost::asio::ip::make_address("169.255.0.1"), 3},
      {"eth1", boost::asio::ip::make_address("febf::1"), 3},
      {"eth1", boost::asio::ip::make_address("fd00::1"), 3},
  };
  const auto list = list_interfaces_from(enumeration);
  std::vector<std::string> order;
  for (const auto& e : list) order.push_back(e.addr.to_string() + (e.usable ? " r" : " u") + (e.is_virtual ? "v" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"192.168.1.10 r", "169.255.0.1 r", "fd00::1 r", "172.20.0.1 rv",
                                             "10.1.0.1 rv", "127.0.0.1 u", "::1 u", "127.5.5.5 u", "febf::1 u"}));
  EXPECT_FALSE(list[0].index);  // reported as 0
  EXPECT_EQ(list[3].index, std::optional<std::uint32_t>(7));
  EXPECT_EQ(list[3].name, "vEthernet (WSL)");

  for (const char* v : {"docker0", "br-1a2b", "VirtualBox vboxnet0", "Hyper-V Switch", "WSL"}) {
    EXPECT_TRUE(is_virtual_adapter_name(v)) << v;
  }
  for (const char* p : {"", "eth0", "wlan0", "tun0", "Ethernet 2"}) EXPECT_FALSE(is_virtual_adapter_name(p)) << p;
}

TEST(LanAddresses, CollectionAndOrderOnTheirOwn) {
  const std::vector<AdapterAddress> adapters = {
      at("vEthernet (WSL)", "172.20.0.3"), at("Ethernet", "10.0.0.5"), at("lo", "127.0.0.1"),
      at("Ethernet", "192.168.1.20"),     at("Wi-Fi", "10.0.0.5"),    at("Wi-Fi", "fe80::1"),
      at("docker0", "0.0.0.0"),           at("Ethernet", "::"),       at("Wi-Fi", "2001:db8::1"),
  };
  // Enumeration order, repeats kept; the virtual adapter only when not skipped.
  EXPECT_EQ(texts(collect_local_addresses(adapters, true)),
            (std::vector<std::string>{"10.0.0.5", "192.168.1.20", "10.0.0.5", "2001:db8::1"}));
  EXPECT_EQ(texts(collect_local_addresses(adapters, false)),
            (std::vector<std::string>{"172.20.0.3", "10.0.0.5", "192.168.1.20", "10.0.0.5", "2001:db8::1"}));
  EXPECT_TRUE(collect_local_addresses({}, true).empty());

  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> orders = {
      {{"10.0.0.5", "192.168.1.20", "172.20.0.3"}, {"192.168.1.20", "10.0.0.5", "172.20.0.3"}},
      {{"172.32.0.1", "172.31.255.255", "172.15.0.1"}, {"172.31.255.255", "172.15.0.1", "172.32.0.1"}},
      {{"fd00::1", "2001:db8::2", "8.8.8.8", "3fff::1", "4000::1"}, {"2001:db8::2", "3fff::1", "8.8.8.8", "4000::1", "fd00::1"}},
      {{"10.0.0.9", "10.0.0.10", "10.0.0.9", "10.0.0.10"}, {"10.0.0.9", "10.0.0.10"}},
      {{}, {}},
  };
  for (const auto& c : orders) {
    std::vector<address> in;
    for (const auto& t : c.in) in.push_back(make_address(t));
    EXPECT_EQ(texts(lan_address_order(in)), c.out) << ::testing::PrintToString(c.in);
  }

  // Nine qualifying addresses give eight: the one left out is the last in preference order.
  std::vector<AdapterAddress> nine;
  for (const char* ip : {"fd00::9", "10.0.0.1", "192.168.0.1", "172.16.0.1", "2001:db8::1", "8.8.8.8",
                         "10.0.0.2", "192.168.0.2", "172.16.0.2"})
    nine.push_back(at("e", ip));
  EXPECT_EQ(texts(lan_local_addresses_from(nine)),
            (std::vector<std::string>{"192.168.0.1", "192.168.0.2", "10.0.0.1", "10.0.0.2", "172.16.0.1",
                                      "172.16.0.2", "2001:db8::1", "8.8.8.8"}));
}

TEST(LanAddresses, ListInterfacesKeepsEveryAddressOfAnAdapter) {
  // Two addresses of one adapter are two records with its name and index; a usable virtual
  // adapter sits between the usable physical ones and every unusable one, even when the only
  // usable records are virtual.
  const std::vector<AdapterAddress> adapters = {
      at("lo", "127.0.0.1", 1), at("vEthernet (WSL)", "172.20.0.1", 7), at("eth0", "192.168.1.2", 2),
      at("eth0", "2001:db8::2", 2), at("lo", "::1", 1),
  };
  const auto list = list_interfaces_from(adapters);
  std::vector<std::string> got;
  for (const auto& e : list)
    got.push_back(e.name + " " + e.addr.to_string() + " #" + std::to_string(e.index.value_or(0)));
  EXPECT_EQ(got, (std::vector<std::string>{"eth0 192.168.1.2 #2", "eth0 2001:db8::2 #2", "vEthernet (WSL) 172.20.0.1 #7",
                                           "lo 127.0.0.1 #1", "lo ::1 #1"}));
  const std::vector<AdapterAddress> only_virtual = {at("lo", "127.0.0.1"), at("docker0", "172.17.0.1")};
  const auto v = list_interfaces_from(only_virtual);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].name, "docker0");
  EXPECT_TRUE(v[0].usable && v[0].is_virtual);
  EXPECT_FALSE(v[1].usable);
  EXPECT_TRUE(list_interfaces_from({}).empty());
}

TEST(LanAddresses, MachineEnumerationHasNoLinkLocal) {
  // The real enumeration (this namespace): whatever it lists obeys the filters.
  for (const auto& a : lan_local_addresses()) {
    EXPECT_FALSE(is_loopback_or_link_local(a)) << a.to_string();
  }
  for (const auto& e : list_interfaces()) {
    EXPECT_FALSE(e.addr.is_v4() && e.addr.to_v4().to_bytes()[0] == 169 && e.addr.to_v4().to_bytes()[1] == 254);
    EXPECT_FALSE(e.addr.is_v6() && e.addr.to_v6().is_link_local() && e.addr.to_v6().to_bytes()[1] == 0x80);
  }
}

}  // namespace
}  // namespace nilvo::agent
