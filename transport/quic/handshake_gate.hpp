#pragma once
// The count of handshakes in progress on a serving endpoint (or on every member of a group of
// endpoints on one address), and the Retry key (internal to the engine; the rules are at
// HandshakeLimits in config.hpp).

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "transport/quic/config.hpp"

namespace nilvo::transport::quic {

// What the gate has seen, for tests, benchmarks and the operator's log.
struct HandshakeStats {
  std::size_t in_progress = 0;
  std::size_t peak = 0;          // most in progress at once so far
  std::uint64_t admitted = 0;    // handshakes started
  std::uint64_t retried = 0;     // Initials answered with a Retry
  std::uint64_t dropped = 0;     // Initials dropped at a cap
  std::uint64_t bad_tokens = 0;  // Initials whose Retry token did not verify
};

namespace detail {

class HandshakeGate {
 public:
  explicit HandshakeGate(HandshakeLimits limits);
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  enum class Verdict : std::uint8_t { Admit, Retry, Drop };
  // Admit takes one slot of `address` (canonical form), given back by release().
  Verdict admit(const boost::asio::ip::address& address, bool validated);
  void release(const boost::asio::ip::address& address);
  void count_bad_token();

  HandshakeStats stats() const;
  const HandshakeLimits& limits() const { return limits_; }
  // The key of the Retry tokens, made at start-up; never leaves the process.
  const std::array<std::uint8_t, 32>& token_secret() const { return secret_; }

 private:
  const HandshakeLimits limits_;
  std::array<std::uint8_t, 32> secret_{};
  mutable std::mutex mu_;
  std::unordered_map<boost::asio::ip::address, std::size_t> by_address_;
  HandshakeStats stats_;
  // Between the first Retry or drop and the count's fall below half the Retry threshold: one
  // event at each end, so that a flood shows in the operator's log without a line per packet.
  bool busy_ = false;
  HandshakeStats busy_start_;
};

}  // namespace detail
}  // namespace nilvo::transport::quic
