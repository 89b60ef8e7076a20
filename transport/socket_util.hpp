#pragma once
// Internal helpers of socket.cpp and udp.cpp.

#include <boost/asio/ip/address.hpp>

#include "transport/io_error.hpp"

namespace nilvo::transport::detail {

// A non-blocking, close-on-exec socket.
IoResult<int> open_socket(int family, int type);
// Binds fd to ip with port 0 (IPv6: flow information and scope 0).
IoResult<void> bind_local(int fd, const boost::asio::ip::address& ip);

}  // namespace nilvo::transport::detail
