/*
 * Decides which path may send which chunk of a file and learns each path's speed from the
 * acknowledgements. A chunk taken from the queue is entered in the in-flight map by
 * claim_for_slot, and leaves it through record_ack or returns to the queue through release_claim.
 * The claim raises the path's in_flight count, and whichever of those two erases the map entry
 * lowers it on the holder stored there. pick_rescue re-stamps chunks that stay in flight too long
 * but keeps their holder, so this count still balances.
 */
#include "agent/send/schedule.hpp"

#include <algorithm>
#include <cmath>

namespace nilvo::agent {

namespace {

constexpr double kRateWindowSeconds = 1.0;
constexpr auto kRateWindowReset = std::chrono::seconds(5);
constexpr auto kMinWindowBack = std::chrono::milliseconds(250);
constexpr double kStuckFloor = 3.0;
constexpr double kStuckCeiling = 30.0;

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

FileSchedule::FileSchedule(std::int64_t size_, std::int64_t chunk_size_, std::int64_t chunk_count_,
                           SubflowTablePtr table_, std::vector<std::uint64_t> missing,
                           TimePoint now)
    : size(size_),
      chunk_size(chunk_size_),
      chunk_count(chunk_count_),
      table(std::move(table_)),
      remaining_chunks(static_cast<std::int64_t>(missing.size())),
      rescue_clock(now) {
  // The order of `missing` is the order of sending; chunks the receiver already has are in neither
  // the queue nor remaining_chunks.
  queue.items.assign(missing.begin(), missing.end());
  // The first acknowledgement gap is measured from the start of the file.
  gap.last_ack = now;
}

std::int64_t FileSchedule::chunk_len(std::int64_t i) const {
  if (i < 0 || i >= chunk_count) return 0;
  if (i < chunk_count - 1) return chunk_size;
  // The last chunk takes what is left: size 10 with chunks of 4 makes 4, 4 and 2.
  return size - (chunk_count - 1) * chunk_size;
}

void FileSchedule::note_source_failure(std::string text) {
  std::lock_guard lock(source_mutex_);
  if (!source_failure_) source_failure_ = std::move(text);
}

std::optional<std::string> FileSchedule::source_failure() const {
  std::lock_guard lock(source_mutex_);
  return source_failure_;
}

core::PageAlignedBytes FileSchedule::take_buffer() {
  std::lock_guard lock(spare_mutex_);
  // An empty buffer tells the caller that no spare was there.
  if (spare_.empty()) return {};
  auto buf = std::move(spare_.back());
  spare_.pop_back();
  return buf;
}

void FileSchedule::recycle_buffer(core::PageAlignedBytes buf) {
  if (buf.capacity() == 0) return;
  std::lock_guard lock(spare_mutex_);
  if (spare_.size() < kMaxSpareBuffers) spare_.push_back(std::move(buf));
}

std::optional<std::int64_t> path_window(std::size_t slot, double rate, double chunk_size) {
  if (slot == 0) return std::nullopt;
  if (rate <= 0) return 1;
  // Three seconds' worth of chunks: 10 MiB/s with 4 MiB chunks gives ceil(7.5) = 8.
  const double w = std::ceil(3.0 * rate / std::max(chunk_size, 1.0));
  // Written as a negation so that a NaN also ends as 1; the upper bound is tested before the cast,
  // which could not hold a huge or infinite value.
  if (!(w >= 1.0)) return 1;
  if (w >= static_cast<double>(kMaxPathWindow)) return kMaxPathWindow;
  return static_cast<std::int64_t>(w);
}

PathStreamCount::PathStreamCount(SubflowTablePtr table, std::size_t slot)
    : table_(std::move(table)), slot_(slot) {
  std::lock_guard lock(table_->mutex);
  table_->at_locked(slot_).streams += 1;
}

PathStreamCount::~PathStreamCount() {
  std::lock_guard lock(table_->mutex);
  table_->at_locked(slot_).streams -= 1;
}

namespace {

// Under the table lock: whether a stream of the file sits on a path other than `slot` that
// can carry the chunks an unmeasured `slot` is kept from (see PathStreamCount).
bool another_path_carries_locked(const SubflowTable& t, std::size_t slot) {
  // Slot 0 counts as a path to lean on even before its rate is known; any other path needs a
  // measured rate.
  for (std::size_t i = 0; i < t.slots.size(); ++i)
    if (i != slot && t.slots[i].streams > 0 && (i == 0 || t.slots[i].rate > 0)) return true;
  return false;
}

// Under the table lock: whether `slot` is a path not yet measured that carries the file with
// no path beside it to lean on; such a path takes the largest window.
bool unmeasured_alone_locked(SubflowTable& t, std::size_t slot) {
  return slot != 0 && t.at_locked(slot).rate <= 0 && !another_path_carries_locked(t, slot);
}

// Under the table lock: the window `slot` admits now.
std::optional<std::int64_t> window_locked(SubflowTable& t, std::size_t slot, double chunk_size) {
  if (unmeasured_alone_locked(t, slot)) return kMaxPathWindow;
  return path_window(slot, t.at_locked(slot).rate, chunk_size);
}

}  // namespace

// This is a test without a reservation: several streams of one path can pass it together, so
// claim_for_slot checks the window again under the table lock.
bool may_take_more(FileSchedule& s, const TransferProgress& progress, std::size_t slot) {
  if (slot == 0) return true;
  const double cs = static_cast<double>(s.chunk_size);
  double r = 0;
  std::int64_t c = 0;
  double total = 0;
  bool faster = false;
  bool alone = false;
  {
    std::lock_guard lock(s.table->mutex);
    auto& st = s.table->at_locked(slot);
    r = st.rate;
    c = st.in_flight;
    alone = unmeasured_alone_locked(*s.table, slot);
    for (std::size_t i = 0; i < s.table->slots.size(); ++i) {
      const double ri = s.table->slots[i].rate;
      total += ri;
      if (i != slot && ri > r) faster = true;
    }
  }
  const double remaining =
      static_cast<double>(std::max<std::int64_t>(s.remaining_chunks.load(), 0)) * cs;
  if (r > 0) {
    // Slot 0 has returned above, so path_window holds a value here.
    if (c >= *path_window(slot, r, cs)) return false;
    if (!faster) return true;
    const double combined = std::max(total, 1.0);
    // End game: a path slower than another takes a chunk only if it can send it within a quarter
    // of the time all paths together need for the rest. At 1 MiB/s a 4 MiB chunk takes 4 s, so
    // with 10 MiB/s combined at least 160 MiB must remain.
    return 0.25 * remaining / combined >= cs / r;
  }
  if (alone) return c < kMaxPathWindow;
  if (c > 0) return false;
  if (total <= 0) return true;
  {
    std::lock_guard lock(s.inflight.mutex);
    if (s.inflight.items.empty()) return true;
  }
  const auto total_bytes = static_cast<double>(progress.total_bytes.load(std::memory_order_relaxed));
  const auto done_bytes = static_cast<double>(progress.done_bytes.load(std::memory_order_relaxed));
  // The larger of the file's and the whole transfer's remainder counts, so a new path can be
  // probed during a small file when much more follows. At 10 MiB/s, 40 MiB left allows the probe
  // and 30 MiB does not.
  const double work = std::max(remaining, std::max(total_bytes - done_bytes, 0.0));
  return work / total > 3.0;
}

// Claim before sending: record_ack ignores a chunk that is not in the map. The count is reserved
// first and the table lock dropped before the map is locked, as the lock order demands.
bool claim_for_slot(FileSchedule& s, std::size_t slot, std::uint64_t chunk, TimePoint now) {
  bool ok = false;
  {
    std::lock_guard lock(s.table->mutex);
    auto window = window_locked(*s.table, slot, static_cast<double>(s.chunk_size));
    auto& st = s.table->at_locked(slot);
    if (!window || st.in_flight < *window) {
      ++st.in_flight;
      ok = true;
    }
  }
  if (!ok) {
    s.queue.push_front(chunk);
    return false;
  }
  std::lock_guard lock(s.inflight.mutex);
  s.inflight.items.insert_or_assign(chunk, InflightChunk{now, slot, false});
  return true;
}

void release_claim(FileSchedule& s, std::uint64_t chunk) {
  std::lock_guard lock(s.inflight.mutex);
  auto it = s.inflight.items.find(chunk);
  if (it != s.inflight.items.end()) {
    const auto holder = it->second.holder;
    s.inflight.items.erase(it);
    std::lock_guard table_lock(s.table->mutex);
    s.table->at_locked(holder).in_flight -= 1;
  }
  s.queue.push_front(chunk);
  // Rung after the chunk is back in the queue, so a woken task finds it there.
  s.note_activity();
}

void zero_path_rate(FileSchedule& s, std::size_t slot) {
  std::lock_guard lock(s.table->mutex);
  s.table->at_locked(slot).rate = 0;
}

void record_ack(FileSchedule& s, TransferProgress& progress, std::int64_t index,
                std::optional<std::int64_t> dw_bps, TimePoint now) {
  if (dw_bps) progress_store_peer_write_bps(progress, *dw_bps);
  std::lock_guard lock(s.inflight.mutex);
  if (index < 0) return;
  auto it = s.inflight.items.find(static_cast<std::uint64_t>(index));
  if (it == s.inflight.items.end()) return;
  const InflightChunk entry = it->second;
  // Erasing under the lock makes a second acknowledgement of a chunk sent twice find nothing, so
  // it is counted once.
  s.inflight.items.erase(it);
  const std::int64_t len = s.chunk_len(index);
  const auto rtt = now - entry.sent_at;
  {
    std::lock_guard table_lock(s.table->mutex);
    auto& st = s.table->at_locked(entry.holder);
    st.in_flight -= 1;
    // A resent chunk may have arrived over another path, so it feeds the holder's rate only while
    // that has no measurement at all.
    if (!entry.resent || st.rate <= 0) {
      if (!st.window_start || now - *st.window_start > kRateWindowReset) {
        // A new window is opened back to when this chunk was sent, at least 250 ms ago, so its
        // bytes are divided by the time they took: 4 MiB acknowledged after 2 s gives 2 MiB/s at
        // once.
        const auto back = std::max<SteadyClock::duration>(rtt, kMinWindowBack);
        if (now.time_since_epoch() >= back)
          st.window_start = now - back;
        else
          st.window_start.reset();
        st.acked_bytes = 0;
      }
      st.acked_bytes += static_cast<double>(std::max<std::int64_t>(len, 1));
      double e = 0;
      if (st.window_start && *st.window_start <= now) e = seconds(now - *st.window_start);
      if (e >= kRateWindowSeconds) {
        const double sample = st.acked_bytes / e;
        // Smoothing: an old rate of 10 and a sample of 20 give 13.
        st.rate = st.rate <= 0 ? sample : 0.7 * st.rate + 0.3 * sample;
        st.window_start = now;
        st.acked_bytes = 0;
      }
    }
  }
  s.remaining_chunks.fetch_sub(1);
  progress_add_chunk(progress, static_cast<std::uint64_t>(std::max<std::int64_t>(len, 0)));
  std::lock_guard gap_lock(s.gap.mutex);
  double g = seconds(now - s.gap.last_ack);
  // The old gap weighs more: 1 s before and 2 s now give 1.3 s.
  if (s.gap.has_gap && s.gap.gap > 0) g = 0.3 * g + 0.7 * s.gap.gap;
  s.gap.last_ack = now;
  s.gap.has_gap = true;
  s.gap.gap = g;
  s.note_activity();
}

std::chrono::duration<double> stall_threshold(const AckGapTracker& g) {
  if (!g.has_gap) return std::chrono::duration<double>(12.0);
  // A gap of 0.5 s gives 3 s, 1.5 s gives 4.5 s and 4 s gives 6 s.
  return std::chrono::duration<double>(std::clamp(3.0 * g.gap, 3.0, 6.0));
}

std::optional<RescuePick> pick_rescue(FileSchedule& s, bool has_tag, TimePoint now) {
  struct Snap {
    double rate;
    bool busy;
    std::int64_t in_flight;
  };
  std::vector<Snap> snap;
  {
    // Copied and released first, because the table lock may not be held while the map is locked;
    // the choice below rests on this snapshot.
    std::lock_guard lock(s.table->mutex);
    snap.reserve(s.table->slots.size());
    for (const auto& st : s.table->slots) snap.push_back({st.rate, st.rescue_busy, st.in_flight});
  }
  const double cs = static_cast<double>(s.chunk_size);
  RescuePick pick;
  for (const auto& sn : snap) pick.rates.push_back(sn.rate);

  std::unique_lock map_lock(s.inflight.mutex);
  auto& items = s.inflight.items;
  if (has_tag && !items.empty()) {
    const std::uint64_t* best_chunk = nullptr;
    InflightChunk* best_entry = nullptr;
    std::size_t best_target = 0;
    for (auto& [chunk, entry] : items) {
      double threshold = kStuckFloor;
      if (entry.holder < snap.size() && snap[entry.holder].rate > 0) {
        const auto& h = snap[entry.holder];
        // Twice the time the holder needs for all it has in flight: 5 chunks of 4 MiB at 4 MiB/s
        // are overdue after 10 s. An unmeasured holder gets the 3 s floor.
        threshold = std::clamp(static_cast<double>(std::max<std::int64_t>(h.in_flight, 1)) * 2.0 *
                                   cs / h.rate,
                               kStuckFloor, kStuckCeiling);
      }
      if (!(seconds(now - entry.sent_at) > threshold)) continue;
      std::optional<std::size_t> target;
      double target_rate = 0;
      for (std::size_t i = 0; i < snap.size(); ++i) {
        if (i == entry.holder || snap[i].busy) continue;
        // Slot 0 may be a target while unmeasured, the other paths only with a rate.
        if (i != 0 && !(snap[i].rate > 0)) continue;
        if (!target || snap[i].rate > target_rate) {
          target = i;
          target_rate = snap[i].rate;
        }
      }
      if (!target) continue;
      if (!best_entry || entry.sent_at < best_entry->sent_at) {
        best_chunk = &chunk;
        best_entry = &entry;
        best_target = *target;
      }
    }
    if (best_entry) {
      pick.chunk = *best_chunk;
      pick.holder = best_entry->holder;
      pick.target = best_target;
      *best_entry = InflightChunk{now, best_entry->holder, true};
      // Once the map is unlocked an acknowledgement can erase the entry, so best_entry is not used
      // below; `pick` already holds copies.
      map_lock.unlock();
      {
        std::lock_guard lock(s.table->mutex);
        s.table->at_locked(best_target).rescue_busy = true;
      }
      if (pick.holder != 0 && pick.holder < snap.size()) {
        const auto& h = snap[pick.holder];
        // The same window as path_window gives; slot 0 is left out because it has none.
        const double w = std::min(std::max(std::ceil(3.0 * h.rate / cs), 1.0),
                                  static_cast<double>(kMaxPathWindow));
        pick.holder_over_window = static_cast<double>(h.in_flight) > w;
      }
      return pick;
    }
  }
  // Fallback duplicate: the oldest chunk in flight for more than 3 s.
  InflightChunk* oldest = nullptr;
  std::uint64_t oldest_chunk = 0;
  for (auto& [chunk, entry] : items) {
    if (!(seconds(now - entry.sent_at) > kStuckFloor)) continue;
    if (!oldest || entry.sent_at < oldest->sent_at) {
      oldest = &entry;
      oldest_chunk = chunk;
    }
  }
  if (!oldest) return std::nullopt;
  // The target stays unset, which marks a plain duplicate. The new time stamp keeps this chunk
  // from being picked again for at least 3 s, so the next call can turn to another one.
  pick.chunk = oldest_chunk;
  pick.holder = oldest->holder;
  *oldest = InflightChunk{now, oldest->holder, true};
  return pick;
}

}  // namespace nilvo::agent
