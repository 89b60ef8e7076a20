#pragma once
// The receiving lane's table of chunk decoders: which datagrams it takes, when a chunk is
// decoded, the symbol budget per chunk and the negative acknowledgements of stalled chunks.
// No I/O: the lane feeds it datagrams and ticks.
#include "agent/control/messages.hpp"
#include "agent/fec/fec_coding.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace nilvo::agent {

inline constexpr std::size_t kFecMaxDecoders = 16;

struct FecAccepted {
  enum class Kind {
    discarded,        // not for this file, out of range, already marked, table full, block decoded
    pending,          // taken; the chunk is not decoded yet
    decoded,          // `bytes` holds the chunk
    budget_exceeded,  // `count` symbols arrived for the chunk's undecoded blocks without decoding it
    length_mismatch,  // the decoded length differs from the chunk's length
  };
  Kind kind = Kind::discarded;
  std::uint64_t chunk = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> bytes;
};

class FecDecoderTable {
 public:
  FecDecoderTable(const FileNonce& nonce, std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunk_count);

  std::uint64_t chunk_length(std::uint64_t index) const;
  // One datagram; `is_marked` tells whether the resume journal already holds a chunk. A chunk may
  // take 2K + 64 symbols of its blocks that are not decoded yet (duplicates included); symbols of
  // its decoded blocks are discarded uncounted.
  FecAccepted accept(std::span<const std::uint8_t> datagram, const std::function<bool(std::uint64_t)>& is_marked);
  // One tick: [index, symbols wanted] for every chunk that got symbols but none during the last
  // period. Decoders of chunks that are marked meanwhile (written by another path) are dropped
  // first, so they are neither kept nor asked for.
  //
  // The count asked for is the chunk's missing symbols (K + 2 - taken, at least 4), raised so
  // that the sender's even spread over the source blocks reaches the shortest undecoded block
  // (Z times its shortfall below K_b + 2), and never beyond the chunk's symbol budget.
  //
  // A chunk already asked for is not asked again while that request cannot have been answered:
  // until a symbol of the chunk arrives after it, or until the round trip, a period and the time
  // the sender needs for every symbol asked so far (at the rate datagrams arrive) have passed.
  // Without this, a slow path (a sender queueing behind a small congestion window) gets the same
  // symbols asked for every period and the requests pile up faster than they can be answered.
  std::vector<FecNackEntry> tick(const std::function<bool(std::uint64_t)>& is_marked,
                                 std::chrono::steady_clock::time_point now = runtime::now(),
                                 std::chrono::nanoseconds rtt = std::chrono::nanoseconds{0});
  std::size_t decoders() const { return table_.size(); }

  // The longest a chunk waits for the answer to its previous request.
  static constexpr std::chrono::seconds kMaxHold{10};

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    raptorq::Decoder decoder;
    std::vector<std::uint32_t> block_symbols;  // K_b of each source block
    std::uint32_t count = 0;  // symbols received, for stalls and answers
    std::uint32_t taken = 0;  // symbols of blocks not decoded at their arrival: the budget's count
    std::uint32_t previous = 0;
    bool asked = false;
    std::uint32_t count_at_ask = 0;
    Clock::time_point hold_until{};
  };
  std::uint32_t wanted(std::uint64_t index, Entry& e) const;

  FileNonce nonce_;
  std::uint64_t size_;
  std::uint64_t chunk_size_;
  std::uint64_t chunk_count_;
  std::map<std::uint64_t, Entry> table_;
  // Arrival rate of this file's datagrams (per second, smoothed over ticks) and the time by
  // which the sender can have sent every symbol asked for so far.
  std::uint64_t period_datagrams_ = 0;
  double rate_ = 0;
  Clock::time_point last_tick_{};
  Clock::time_point horizon_{};
};

}  // namespace nilvo::agent
