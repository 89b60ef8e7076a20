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
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nilvo::agent {

inline constexpr std::size_t kFecMaxDecoders = 16;

struct FecAccepted {
  enum class Kind {
    discarded,        // not for this file, already marked, table full, block decoded
    pending,          // taken; the chunk is not decoded yet
    decoded,          // `bytes` holds the chunk
    budget_exceeded,  // `count` symbols arrived for the chunk's undecoded blocks without decoding it
    length_mismatch,  // the decoded length differs from the chunk's length
    // The file's nonce with numbers no datagram of its sender carries (a chunk past the file's
    // end, a length other than 1053 bytes, a source block the chunk does not have): `why` says
    // which. The sender's datagrams come through the connection's own protection, so such a
    // datagram is its sender's fault, not the path's.
    bad_numbers,
  };
  Kind kind = Kind::discarded;
  std::uint64_t chunk = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> bytes;
  std::string why;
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
  //
  // A chunk none of whose symbols came (every datagram of its sending lost, or refused for a
  // wrong block or chunk number, which the lane ends the file for) is asked for too, in full (K + 2 symbols, spread as above), once
  // no usable datagram of the file has come for kQuietWait (the sender then waits for Acks): every
  // unmarked chunk below the highest one a datagram named, and the lowest unmarked chunks, as many
  // as the sender's window holds. Such a request is held as the others are.
  std::vector<FecNackEntry> tick(const std::function<bool(std::uint64_t)>& is_marked,
                                 std::chrono::steady_clock::time_point now = runtime::now(),
                                 std::chrono::nanoseconds rtt = std::chrono::nanoseconds{0});
  std::size_t decoders() const { return table_.size(); }
  // Whether the last datagram given to accept() was one of this file it could use (its tag,
  // nonce, a chunk index, length and block number of the file): what keeps the lane from its
  // no-datagram time-out.
  bool last_was_of_the_file() const { return last_of_file_; }
  // Whether the last datagram given to accept() was not of this file at all (another tag, or
  // another file's nonce).
  bool last_was_foreign() const { return last_foreign_; }

  // The longest a chunk waits for the answer to its previous request.
  static constexpr std::chrono::seconds kMaxHold{10};
  // How long nothing usable of the file comes before chunks not heard of are asked for.
  static constexpr std::chrono::seconds kQuietWait{2};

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
  // The symbols asked for a chunk of which nothing came.
  std::uint32_t wanted_whole(std::uint64_t index) const;
  // The chunks that got no symbol that are to be asked for now (see tick()).
  void ask_silent(const std::function<bool(std::uint64_t)>& is_marked, Clock::time_point now, bool heard,
                  std::vector<FecNackEntry>& asks, std::vector<Clock::time_point*>& holds, std::uint64_t& total);
  // A chunk without a decoder asked for whole: not asked again before its hold passes.
  struct Silent {
    bool asked = false;
    Clock::time_point hold_until{};
  };

  FileNonce nonce_;
  std::uint64_t size_;
  std::uint64_t chunk_size_;
  std::uint64_t chunk_count_;
  std::map<std::uint64_t, Entry> table_;
  std::map<std::uint64_t, Silent> silent_;
  std::optional<std::uint64_t> highest_heard_;  // the highest chunk index a datagram named
  std::uint64_t lowest_unmarked_ = 0;            // no chunk below it is unmarked
  std::optional<Clock::time_point> quiet_since_;  // the first tick of a run without usable datagrams
  bool last_of_file_ = false;
  bool last_foreign_ = false;
  // Arrival rate of this file's datagrams (per second, smoothed over ticks) and the time by
  // which the sender can have sent every symbol asked for so far.
  std::uint64_t period_datagrams_ = 0;
  double rate_ = 0;
  Clock::time_point last_tick_{};
  Clock::time_point horizon_{};
};

}  // namespace nilvo::agent
