/*
 * Counts changes of join code per client address against a token bucket, and hashes the codes and
 * addresses for it. code_attempt_check() hands a join to the hub's limiter, where check() hashes
 * the code before taking the lock, finds the address's bucket, refills it by elapsed time and then
 * compares hashes. One mutex covers the table and its buckets; the refusal count is atomic and is
 * read without it.
 */
#include "signal-server/rendezvous/code_limiter.hpp"
#include "signal-server/hub_state.hpp"

#include "core/crypto.hpp"

#include <array>
#include <cstring>
#include <string>

namespace nilvo::signal_server {

namespace {

// b must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t blocks = n / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t m = 0;
    // Goes from the last byte to the first so that the first lands in the low bits, whatever the
    // machine's byte order: bytes 01 02 and six zeros give 0x0201.
    for (int j = 7; j >= 0; --j) m = (m << 8) | p[i * 8 + static_cast<std::size_t>(j)];
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The final word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below. For 10 bytes the top byte is 10, and bytes 8 and 9 fill the lowest two.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t j = 0; j < n % 8; ++j) last |= static_cast<std::uint64_t>(p[blocks * 8 + j]) << (8 * j);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t code_hash(std::string_view code) {
  std::string bytes(code);
  bytes.push_back(static_cast<char>(0xFF));
  return siphash13(0, 0, bytes);
}

std::size_t CodeLimiter::AddrHash::operator()(const boost::asio::ip::address& a) const {
  std::array<unsigned char, 17> b{};
  if (a.is_v4()) {
    auto v = a.to_v4().to_bytes();
    std::memcpy(b.data(), v.data(), v.size());
  } else {
    auto v = a.to_v6().to_bytes();
    std::memcpy(b.data(), v.data(), v.size());
    // Without this mark an IPv4 address and the IPv6 address made of the same four bytes and
    // twelve zeros would hash alike.
    b[16] = 6;
  }
  return static_cast<std::size_t>(
      siphash13(k0, k1, std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
}

CodeLimiter::CodeLimiter() : buckets_(16, [] {
  auto k = core::random_array<16>();
  std::uint64_t k0 = 0, k1 = 0;
  std::memcpy(&k0, k.data(), 8);
  std::memcpy(&k1, k.data() + 8, 8);
  return AddrHash{k0, k1};
}()) {}

std::size_t CodeLimiter::size() const {
  std::lock_guard g(lock_);
  return buckets_.size();
}

bool CodeLimiter::check(const boost::asio::ip::address& addr, std::string_view code,
                        std::chrono::steady_clock::time_point now) {
  const std::uint64_t h = code_hash(code);
  std::lock_guard g(lock_);
  if (buckets_.size() > kPruneAbove) {
    std::erase_if(buckets_, [](const auto& kv) { return kv.second.tokens >= kCapacity; });
  }
  // A new bucket starts with this code's hash, so the first code matches below and costs nothing.
  auto [it, inserted] = buckets_.try_emplace(addr, CodeBucket{kCapacity, h, now});
  CodeBucket& b = it->second;
  // The default now is read before the lock is taken, so it can be earlier than refilled_at; such
  // a call adds nothing. Otherwise 100 tokens after 2 s become 110, and after 10 s the sum of 150
  // is cut to 120.
  if (now > b.refilled_at) {
    double secs = std::chrono::duration<double>(now - b.refilled_at).count();
    b.tokens = std::min(kCapacity, b.tokens + secs * kRefillPerSec);
  }
  b.refilled_at = now;
  if (h == b.last_code_hash) return true;
  b.last_code_hash = h;
  // Refills add fractions, so the balance can lie between 0 and 1; asking for a whole token keeps
  // it from going negative.
  if (b.tokens < 1.0) {
    refused_.fetch_add(1);
    return false;
  }
  b.tokens -= 1.0;
  return true;
}

bool code_attempt_check(HubState& hub, const boost::asio::ip::address& addr, std::string_view code) {
  return hub.code_attempts.check(addr, code);
}

}  // namespace nilvo::signal_server
