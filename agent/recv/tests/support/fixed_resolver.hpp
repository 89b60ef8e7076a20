#pragma once
// Test helper: a seed resolver that answers every name with the given addresses.

#include "agent/recv/web_seed.hpp"

#include <string>
#include <vector>

namespace nilvo::agent::test {

inline SeedResolver fixed_resolver(std::vector<std::string> addrs) {
  return [addrs](const std::string&, std::uint16_t)
             -> std::expected<std::vector<boost::asio::ip::address>, std::string> {
    std::vector<boost::asio::ip::address> out;
    for (const auto& a : addrs) out.push_back(boost::asio::ip::make_address(a));
    return out;
  };
}

}  // namespace nilvo::agent::test
