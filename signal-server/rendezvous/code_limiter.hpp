#pragma once
// The join-code attempt limiter: per client address a token bucket (120 tokens, 5 per second)
// that pays one token for every change of the room code the address joins with; repeating the
// same code is free. Only a 64-bit hash of the last code is kept, never the code.

#include "runtime/clock.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace nilvo::signal_server {

// SipHash-1-3 with both keys zero over `code` followed by one byte 0xFF.
std::uint64_t code_hash(std::string_view code);
// SipHash-1-3 of `data` under the keys (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

struct CodeBucket {
  double tokens = 120.0;
  std::uint64_t last_code_hash = 0;
  std::chrono::steady_clock::time_point refilled_at;
};

class CodeLimiter {
 public:
  static constexpr double kCapacity = 120.0;
  static constexpr double kRefillPerSec = 5.0;
  static constexpr std::size_t kPruneAbove = 100000;

  CodeLimiter();
  // True: go on with the join. `now` is the monotonic clock (tests pass their own).
  bool check(const boost::asio::ip::address& addr, std::string_view code,
             std::chrono::steady_clock::time_point now = runtime::now());
  std::uint64_t refused() const { return refused_.load(); }
  std::size_t size() const;

 private:
  struct AddrHash {
    std::uint64_t k0, k1;
    std::size_t operator()(const boost::asio::ip::address& a) const;
  };
  mutable std::mutex lock_;
  std::unordered_map<boost::asio::ip::address, CodeBucket, AddrHash> buckets_;
  std::atomic<std::uint64_t> refused_{0};
};

struct HubState;

// The hub's check of a join under `code` from `addr` (its `CodeLimiter`): true to go on.
bool code_attempt_check(HubState& hub, const boost::asio::ip::address& addr, std::string_view code);

}  // namespace nilvo::signal_server
