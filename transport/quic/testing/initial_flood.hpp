#pragma once
// What a flood of forged QUIC connection attempts is made of, for tests and benchmarks: client
// Initial packets as a real client's first datagram (a TLS ClientHello, padded to 1200 bytes),
// each with connection IDs of its own, and a raw IPv4 socket that sends them from any source
// port without binding one. Sending needs CAP_NET_RAW (root).

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace nilvo::transport::quic::testing {

class InitialMaker {
 public:
  // `alpn`: the application protocol the ClientHello offers.
  static std::expected<InitialMaker, std::string> create(std::string alpn);
  ~InitialMaker();
  InitialMaker(InitialMaker&&) noexcept;
  InitialMaker& operator=(InitialMaker&&) noexcept;

  // One Initial datagram of a new client connection (addressed to `to`, as its path).
  std::expected<std::vector<std::uint8_t>, std::string> next(const boost::asio::ip::udp::endpoint& to);

 private:
  InitialMaker() = default;
  struct State;
  std::unique_ptr<State> state_;
};

class RawUdpSender {
 public:
  static std::expected<RawUdpSender, std::string> open();
  ~RawUdpSender();
  RawUdpSender(RawUdpSender&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawUdpSender& operator=(RawUdpSender&&) = delete;

  // One UDP datagram from `from` (IPv4) to `to` (IPv4); false when the kernel refused it.
  bool send(const boost::asio::ip::udp::endpoint& from, const boost::asio::ip::udp::endpoint& to,
            std::span<const std::uint8_t> payload);

 private:
  explicit RawUdpSender(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace nilvo::transport::quic::testing
