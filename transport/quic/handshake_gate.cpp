/*
 * Decides whether a new connection attempt may start its handshake, must first answer a Retry, or
 * is dropped, from the number of handshakes in progress in total and per address. An admitted
 * attempt holds one slot in both counts until release() is called with the same address; Retry and
 * Drop take none. One mutex guards the counts, the statistics and the busy state, and events are
 * emitted only after it is let go.
 */
#include "transport/quic/handshake_gate.hpp"

#include <gnutls/crypto.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/events.hpp"

namespace nilvo::transport::quic::detail {

HandshakeGate::HandshakeGate(HandshakeLimits limits) : limits_(limits) {
  // The Retry tokens rest on this key being unpredictable, so the process ends rather than serve
  // without random bytes.
  if (gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size()) != 0) std::abort();
}

HandshakeGate::Verdict HandshakeGate::admit(const boost::asio::ip::address& address, bool validated) {
  std::optional<std::string> line;
  Verdict verdict = Verdict::Admit;
  {
    std::lock_guard lock(mu_);
    const auto it = by_address_.find(address);
    const std::size_t from_address = it == by_address_.end() ? 0 : it->second;
    // A validated address skips the Retry thresholds but still meets the caps below. With
    // retry_above 100 and max 1000, the attempt that finds 100 in progress gets a Retry, while a
    // validated one is admitted until 1000, if its address stays under its own limits.
    if (!validated && (stats_.in_progress >= limits_.retry_above || from_address >= limits_.retry_above_per_address)) {
      ++stats_.retried;
      verdict = Verdict::Retry;
    } else if (stats_.in_progress >= limits_.max || from_address >= limits_.max_per_address) {
      ++stats_.dropped;
      verdict = Verdict::Drop;
    }
    // With retry_above at 0 every unvalidated attempt gets a Retry, which is then the normal state
    // and not reported.
    if (verdict != Verdict::Admit && !busy_ && limits_.retry_above > 0) {
      busy_ = true;
      busy_start_ = stats_;
      line = fmt::format("[quic] serving endpoint: {} handshakes in progress ({} from {}): new connection attempts get a "
                         "Retry first",
                         stats_.in_progress, from_address, address.to_string());
    }
  }
  if (line) runtime::emit("quic", runtime::EventLevel::warning, std::move(*line));
  if (verdict != Verdict::Admit) return verdict;
  std::lock_guard lock(mu_);
  ++by_address_[address];
  ++stats_.in_progress;
  ++stats_.admitted;
  stats_.peak = std::max(stats_.peak, stats_.in_progress);
  return Verdict::Admit;
}

void HandshakeGate::release(const boost::asio::ip::address& address) {
  std::optional<std::string> line;
  {
    std::lock_guard lock(mu_);
    if (auto it = by_address_.find(address); it != by_address_.end()) {
      // Entries at zero are erased, so the map does not grow with every address ever seen.
      if (--it->second == 0) by_address_.erase(it);
    }
    if (stats_.in_progress > 0) --stats_.in_progress;
    // Ending at half the threshold keeps a count hovering around it from emitting events
    // repeatedly: with retry_above 100, the spell ends at 50.
    if (busy_ && stats_.in_progress <= limits_.retry_above / 2) {
      busy_ = false;
      line = fmt::format("[quic] serving endpoint: busy spell over: {} Retries, {} dropped, {} bad tokens, at most {} "
                         "handshakes in progress (cap {})",
                         stats_.retried - busy_start_.retried, stats_.dropped - busy_start_.dropped,
                         stats_.bad_tokens - busy_start_.bad_tokens, stats_.peak, limits_.max);
    }
  }
  if (line) runtime::emit("quic", runtime::EventLevel::info, std::move(*line));
}

void HandshakeGate::count_bad_token() {
  std::lock_guard lock(mu_);
  ++stats_.bad_tokens;
}

HandshakeStats HandshakeGate::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace nilvo::transport::quic::detail
