#pragma once
// Per-file scheduling state shared by the per-file sender and its subflow tasks.
//
//   ChunkQueue     chunk indices still to send; taken from the front, given back to the front
//   InflightMap    chunks claimed by a path and not yet acknowledged
//   SubflowTable   per-path statistics (rate, chunks in flight, rescue flag), kept across the
//                  files of one Select
//   AckGapTracker  the smoothed interval between acknowledgements
//
// Lock order: InflightMap may be held while SubflowTable, ChunkQueue or AckGapTracker is
// taken, never the reverse; the SubflowTable lock is never held while another is taken. No
// lock is ever held across a wait. The activity bell (note_activity) takes only its own lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent/progress/transfer_progress.hpp"
#include "core/page_aligned.hpp"
#include "runtime/watch.hpp"

namespace nilvo::agent {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

inline constexpr std::int64_t kMaxPathWindow = 32;

struct SubflowStats {
  std::optional<TimePoint> window_start;
  std::int64_t in_flight = 0;
  double rate = 0;  // bytes per second; <= 0 means not yet measured
  double acked_bytes = 0;
  bool rescue_busy = false;
  std::int64_t streams = 0;  // data streams of the current file on this path
};

struct SubflowTable {
  std::mutex mutex;
  std::vector<SubflowStats> slots;
  // Grows the vector so that `slot` exists. Call with the lock held.
  SubflowStats& at_locked(std::size_t slot) {
    if (slots.size() <= slot) slots.resize(slot + 1);
    return slots[slot];
  }
};
using SubflowTablePtr = std::shared_ptr<SubflowTable>;
inline SubflowTablePtr new_subflow_table() { return std::make_shared<SubflowTable>(); }

struct ChunkQueue {
  std::mutex mutex;
  std::deque<std::uint64_t> items;
  std::optional<std::uint64_t> pop_front() {
    std::lock_guard lock(mutex);
    if (items.empty()) return std::nullopt;
    auto v = items.front();
    items.pop_front();
    return v;
  }
  void push_front(std::uint64_t v) {
    std::lock_guard lock(mutex);
    items.push_front(v);
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return items.size();
  }
};

struct InflightChunk {
  TimePoint sent_at;
  std::size_t holder = 0;
  bool resent = false;
};

struct InflightMap {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, InflightChunk> items;
};

struct AckGapTracker {
  std::mutex mutex;
  TimePoint last_ack;
  bool has_gap = false;
  double gap = 0;  // seconds
};

// Everything one file's subflow tasks and its per-file sender share.
struct FileSchedule {
  FileSchedule(std::int64_t size, std::int64_t chunk_size, std::int64_t chunk_count,
               SubflowTablePtr table, std::vector<std::uint64_t> missing, TimePoint now);

  std::int64_t size;
  std::int64_t chunk_size;
  std::int64_t chunk_count;
  SubflowTablePtr table;
  ChunkQueue queue;
  std::atomic<std::int64_t> remaining_chunks;
  InflightMap inflight;
  AckGapTracker gap;
  std::mutex rescue_mutex;
  TimePoint rescue_clock;

  // Rung on every acknowledgement and every chunk given back to the queue: a subflow task with
  // nothing to send waits on it, so the end of a file or a returned chunk is seen at once
  // rather than at the end of a nap (a folder of small files otherwise pays one nap per file).
  void note_activity() { activity_.send({}); }
  runtime::WatchReceiver<std::monostate> watch_activity() const { return activity_.subscribe(); }

  // Length of chunk i (0 outside 0..chunk_count-1).
  std::int64_t chunk_len(std::int64_t i) const;

  // Chunk buffers that went out, kept for the next reads of this file so the data path does
  // not allocate and clear a fresh chunk-sized buffer for every chunk.
  core::PageAlignedBytes take_buffer();
  void recycle_buffer(core::PageAlignedBytes buf);

  // A read of the source file that failed (it shrank or became unreadable under the send):
  // the file cannot be finished, whatever the link does. The first one is kept.
  void note_source_failure(std::string text);
  std::optional<std::string> source_failure() const;

 private:
  mutable std::mutex source_mutex_;
  std::optional<std::string> source_failure_;
  static constexpr std::size_t kMaxSpareBuffers = 16;
  std::mutex spare_mutex_;
  std::vector<core::PageAlignedBytes> spare_;
  runtime::WatchSender<std::monostate> activity_{runtime::watch(std::monostate{}).first};
};
using FileSchedulePtr = std::shared_ptr<FileSchedule>;

// Window of a path: unlimited (nullopt) for slot 0, 1 for an unmeasured path, otherwise
// ceil(3 x rate / chunk size) clamped to 1..32.
std::optional<std::int64_t> path_window(std::size_t slot, double rate, double chunk_size);

// An unmeasured path is probed with one chunk at a time only while the file has streams on a
// path it can lean on instead (slot 0, or a path with a measured rate). When every stream of
// the file sits on unmeasured paths (the second subflow bonded before the file began, so all
// its streams avoid the control subflow), a single probe would make the whole file stop and
// wait for each chunk until the first rate sample, about a second later; such a path takes
// up to the largest window meanwhile. The streams are counted with this guard, held by each
// subflow task from its stream's opening to its end.
class PathStreamCount {
 public:
  PathStreamCount(SubflowTablePtr table, std::size_t slot);
  ~PathStreamCount();
  PathStreamCount(const PathStreamCount&) = delete;
  PathStreamCount& operator=(const PathStreamCount&) = delete;

 private:
  SubflowTablePtr table_;
  std::size_t slot_;
};

// Admission test before taking or prefetching another chunk on `slot` (end-game rule and
// probing of unmeasured paths included). `progress` gives total_bytes and done_bytes.
bool may_take_more(FileSchedule& s, const TransferProgress& progress, std::size_t slot);
// Reserves a window place and records the chunk in flight; on refusal the chunk goes back to
// the front of the queue.
bool claim_for_slot(FileSchedule& s, std::size_t slot, std::uint64_t chunk, TimePoint now);
// Undoes a claim: out of the map (decrementing its holder), back to the front of the queue.
void release_claim(FileSchedule& s, std::uint64_t chunk);
// Sets a path's measured rate to 0 (a write on it failed).
void zero_path_rate(FileSchedule& s, std::size_t slot);

// One acknowledgement: rate window of the holder, remaining count, progress counters and the
// acknowledgement gap. An index not in flight changes nothing (but dwBps is stored).
void record_ack(FileSchedule& s, TransferProgress& progress, std::int64_t index,
                std::optional<std::int64_t> dw_bps, TimePoint now);

// Stall threshold of the idle handling: 12 s before any gap is known, else clamp(3 x gap, 3, 6).
std::chrono::duration<double> stall_threshold(const AckGapTracker& g);

// A chunk picked for a rescue or a fallback duplicate.
struct RescuePick {
  std::uint64_t chunk = 0;
  std::size_t holder = 0;
  std::optional<std::size_t> target;  // set for a rescue
  bool holder_over_window = false;
  std::vector<double> rates;          // snapshot, slot order
};
// The rescue scan (stream tag present) and, failing that, the fallback duplicate; the chosen
// entry is re-stamped (sent_at now, resent) and, for a rescue, the target marked busy.
std::optional<RescuePick> pick_rescue(FileSchedule& s, bool has_tag, TimePoint now);

}  // namespace nilvo::agent
