#pragma once
// The client address of a request. The forwarding headers are believed only from a peer inside
// `trusted_proxies` (an empty list trusts no peer) and only when `trust_forwarded` is on; then
// the client is the right-most entry of `x-forwarded-for`, all its field lines joined in order,
// that is not itself a trusted proxy (the entries left of it were written by the client and
// prove nothing), else the last `x-real-ip` line (the one the trusted peer added), else the
// peer. An IPv4-mapped IPv6 address counts as IPv4.

#include "net/http_reply.hpp"
#include "signal-server/hub_config.hpp"

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace nilvo::signal_server {

boost::asio::ip::address unmap_v4(const boost::asio::ip::address& addr);

// The address as the per-address limits count it (net::address_group: IPv6 by its /64) as
// text: "192.0.2.7", "2001:db8:1:2::/64".
std::string address_group_key(const boost::asio::ip::address& addr);

boost::asio::ip::address client_ip(const boost::asio::ip::address& peer, const net::HttpRequest& req,
                                   bool trust_forwarded, const std::vector<AddressRange>& trusted_proxies);

}  // namespace nilvo::signal_server
