#pragma once
// TransferProgress: the live state of one transfer (one record per sender-receiver pair),
// shared by reference counting between the engine tasks and the front ends that read it.
//
// Counters and flags are plain atomics with no accessor: writers fetch_add/store, readers load,
// and no ordering between two fields is relied on (two counters read one after the other may
// differ by the chunk in flight). Each text sits behind its own mutex, held only to copy,
// replace, append or take. The throttle (bandwidth_throttle.hpp) has its own mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nilvo::agent {

// The state of an active bandwidth throttle: a token bucket counted in bytes.
struct TokenBucket {
  double rate = 0;    // bytes per second; also the normal capacity
  double tokens = 0;  // bytes that may go at once
  std::chrono::steady_clock::time_point last{};
};

// Milliseconds on the process-wide monotonic clock (origin fixed on first use).
std::uint64_t monotonic_ms();

// One file of an offer that is hashed before it is offered.
enum class HashState : std::uint8_t { queued, hashing, done, failed };
struct OfferHashFile {
  std::string name;  // the relative path in the offer, else the path named
  std::uint64_t size = 0;
  std::atomic<std::uint64_t> hashed{0};
  std::atomic<HashState> state{HashState::queued};
};
// A copy of one file's hashing state.
struct OfferHashFileView {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t hashed = 0;
  HashState state = HashState::queued;
};

// A file as a front end tells it begun: its name (its path in the offer) and, on a receiver,
// the path it is saved under below the destination folder.
struct BegunFile {
  std::string name;
  std::optional<std::string> saved_as;
  bool waiting = false;  // the receiver has not told saved_as yet
  bool operator==(const BegunFile&) const = default;
};

struct TransferProgress {
  using Counter = std::atomic<std::uint64_t>;
  using Flag = std::atomic<bool>;

  // Totals and progress.
  Counter total_chunks{0};
  Counter done_chunks{0};
  Counter total_bytes{0};
  Counter done_bytes{0};     // bytes moved in this phase (speed-test traffic included)
  Counter resumed_bytes{0};  // bytes the receiver already held when a file started
  Counter usage_bytes{0};    // every byte moved through this record; never reset
  // When a chunk last raised usage_bytes (progress_add_chunk): the runtime clock's time since
  // its epoch, in nanoseconds; 0 before the first. Never reset.
  Counter usage_at_ns{0};
  Counter speedtest_bps{0};
  // The last completed peer speed test's bytes and time (milliseconds), stored before its
  // speedtest_bps; kept as it is.
  Counter speedtest_bytes{0};
  Counter speedtest_ms{0};
  Counter completed_transfers{0};
  Counter last_file_bytes{0};
  Counter last_file_ms{0};
  Counter last_file_us{0};  // the same time in microseconds: a small file's rate needs them
  // Receiver: 1 + the catalog index of the file being received, 0 between files.
  Counter current_index{0};

  // Stage timings of the current phase (inputs of classify_bottleneck).
  Counter read_ns{0};      // sender: reading chunks from the source
  Counter read_bytes{0};
  Counter codec_ns{0};     // sender: hash_ns + compress_ns per chunk
  Counter hash_ns{0};
  Counter compress_ns{0};
  Counter codec_bytes{0};
  Counter net_ns{0};       // sender: writing chunk frames
  Counter net_bytes{0};
  Counter verify_ns{0};    // receiver: decompression and hash check
  Counter write_ns{0};     // receiver: positional write and journal mark
  Counter write_bytes{0};
  // Sender: chunk bytes that went through a compression attempt (0 for a chunk the gate let
  // pass untried); read by the zstd level controller. Reset with the stage timings.
  Counter compress_in_bytes{0};

  // Further counters.
  Counter peer_write_bps{0};       // receiver's disk-write rate from its last Ack (<= 2^40)
  Counter last_rate_report_ms{0};  // monotonic_ms() of the last granted write-rate report
  Counter root_hash_ns{0};         // receiver: all chunks in -> root hash known, summed

  // Hashing of the offer before it goes out (sender): what the command line's meter, the
  // daemon's basket and the desktop's send list sample. The totals are set before the first
  // byte is read; hash_started_ms is monotonic_ms() then; hash_active is true until every file
  // has ended. hash_files is replaced whole for each offer (progress_begin_hashing).
  Counter hash_total_bytes{0};
  Counter hash_done_bytes{0};
  Counter hash_total_files{0};
  Counter hash_done_files{0};
  Counter hash_started_ms{0};
  Flag hash_active{false};
  mutable std::mutex hash_files_mutex;
  std::shared_ptr<std::vector<OfferHashFile>> hash_files;

  // Flags.
  Flag speedtest_active{false};
  Flag host_speedtest_requested{false};  // taken by the sender with exchange(false)
  Flag speedtest_cancel_requested{false};
  Flag peer_accepts_speedtest{false};

  // Texts (use the progress_* functions below).
  mutable std::mutex notices_mutex;
  std::vector<std::string> notices;
  mutable std::mutex public_ip_mutex;
  std::optional<std::string> public_ip;
  mutable std::mutex peer_public_ip_mutex;
  std::optional<std::string> peer_public_ip;
  mutable std::mutex current_file_mutex;
  std::string current_file;
  std::deque<BegunFile> files_begun;  // see progress_take_files_begun
  std::optional<BegunFile> last_begun_taken;  // the latest entry taken, for a later saved_as

  // Bandwidth throttle: absent means unlimited (see bandwidth_throttle.hpp).
  mutable std::mutex throttle_mutex;
  std::optional<TokenBucket> throttle;
};

using TransferProgressPtr = std::shared_ptr<TransferProgress>;
inline TransferProgressPtr make_transfer_progress() { return std::make_shared<TransferProgress>(); }

// A counter as the signed number a front end shows (its largest value above that).
inline std::int64_t signed_count(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                  : static_cast<std::int64_t>(v);
}

// Clears the per-phase counters (totals, done counts, the stage timings, resumed_bytes,
// root_hash_ns, current_index), speedtest_active and current_file. Keeps notices, the public addresses,
// speedtest_bps, completed_transfers, last_file_*, peer_write_bps, last_rate_report_ms,
// usage_bytes, the offer's hashing, the other flags and the throttle.
void progress_reset(TransferProgress& p);

std::string progress_text(const TransferProgress& p);                 // copy of current_file
void progress_set_text(TransferProgress& p, std::string_view text);   // replaces current_file
// A receiver's current_file, begun: as progress_set_text, its entry of the files begun waiting
// for progress_file_saved_as (a receiver tells where each file goes).
void progress_begin_file(TransferProgress& p, std::string_view text);
// Where the file begun as `name` is saved, below the destination folder ("big/b (1).bin"): given
// to its entry when it is still held; when that entry went out already with another path (the
// name was taken while the file came), an entry of its own tells the path it has now.
void progress_file_saved_as(TransferProgress& p, std::string_view name, std::string saved_as);
// The names a changed current_file took since the last call, in order (a front end that tells
// every file, however fast they go), with where each was saved when the receiver told it; at
// most the last kFilesBegunKept are held. The latest entry is held back while it waits for its
// saved path, unless `all` (the transfer is over).
inline constexpr std::size_t kFilesBegunKept = 4096;
std::vector<BegunFile> progress_take_files_begun(TransferProgress& p, bool all = false);
std::optional<std::string> progress_optional_text(const TransferProgress& p);  // public_ip
// Stores this machine's public address; ignored (false) unless it parses as IPv4 or IPv6.
bool progress_set_public_ip(TransferProgress& p, std::string_view text);
void progress_set_list(TransferProgress& p, std::optional<std::string> peer_ip);  // peer_public_ip
std::optional<std::string> progress_peer_public_ip(const TransferProgress& p);
// Appends each text not already held (texts repeated within the call are added once).
void progress_add_names(TransferProgress& p, const std::vector<std::string>& texts);
std::vector<std::string> progress_take_list(TransferProgress& p);

// The disk-write rate for the dwBps of an Ack, at most one grant per record every 300 ms;
// nothing while write_ns <= 50 ms or write_bytes <= 8 MiB.
std::optional<std::uint64_t> progress_sample_write_rate(TransferProgress& p);
// Same, with an explicit clock reading (for tests).
std::optional<std::uint64_t> progress_sample_write_rate_at(TransferProgress& p,
                                                            std::uint64_t now_ms);

// Starts the hashing record of an offer of `files` (name, size), in offer order: every file
// queued, the totals set, the start now, hash_active on. Returns the files' entries, which the
// hashing updates as it goes.
std::shared_ptr<std::vector<OfferHashFile>> progress_begin_hashing(
    TransferProgress& p, const std::vector<std::pair<std::string, std::uint64_t>>& files);
// Ends it: hash_active off.
void progress_end_hashing(TransferProgress& p);
// A copy of each file's hashing state, in offer order (empty before any offer was hashed).
std::vector<OfferHashFileView> progress_hash_files(const TransferProgress& p);

// Resume adjustment at the start of a file: held_chunks to done_chunks, held_bytes to
// done_bytes and resumed_bytes (usage_bytes is not raised).
void progress_add_resumed(TransferProgress& p, std::uint64_t held_chunks, std::uint64_t held_bytes);
// One chunk done (sent or written): 1 to done_chunks, len to done_bytes and usage_bytes, and
// now to usage_at_ns.
void progress_add_chunk(TransferProgress& p, std::uint64_t len);
// usage_at_ns as a time of the runtime clock (its epoch before the first chunk).
std::chrono::steady_clock::time_point progress_usage_at(const TransferProgress& p);
// Stores an Ack's dwBps as max(0, min(v, 2^40)).
void progress_store_peer_write_bps(TransferProgress& p, std::int64_t dw_bps);
// A rate in bytes per second as a counter value: truncated, capped at 2^63 - 1, 0 for NaN
// or a negative value.
std::uint64_t rate_to_counter(double bytes_per_sec);

}  // namespace nilvo::agent
