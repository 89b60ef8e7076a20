#pragma once
// A plain TCP socket to a loopback port, for tests that send requests in pieces, stall them or
// cut them off: blocking sends, reads that give up after a few seconds of silence.
//
//   testkit::RawSocket c(port);
//   c.send("PUT /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
//   auto reply = c.read_until("\r\n\r\n");

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nilvo::testkit {

class RawSocket {
 public:
  // Connects to 127.0.0.1:`port` from the loopback address `from`; reads wait at most
  // `read_timeout` for more bytes. A `receive_buffer` (bytes) bounds what the kernel takes in
  // ahead of the reads, for a client that reads slowly.
  explicit RawSocket(std::uint16_t port, const char* from = "127.0.0.1",
                     std::chrono::seconds read_timeout = std::chrono::seconds(3), int receive_buffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    timeval tv{static_cast<time_t>(read_timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawSocket() {
    if (fd >= 0) ::close(fd);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // All of `bytes`; false when the peer stopped taking them.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything the peer sends until `until` has arrived, it closes, or nothing came in time.
  std::string read_until(std::string_view until) {
    std::string out;
    char buf[4096];
    while (until.empty() || out.find(until) == std::string::npos) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Everything until the peer closes, or until nothing came in time.
  std::string read_all() { return read_until({}); }
  // The next `n` bytes, or fewer when the peer closed or nothing came in time.
  std::string read_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      auto r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // True when the peer closed the connection within `within`.
  bool closed_within(std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }

  int fd = -1;
  bool connected = false;
};

}  // namespace nilvo::testkit
