/*
 * Drains chunks of one file from a shared queue onto a single stream. subflow_sender holds up to
 * two chunks at a time: while one is being written, the next is already being read, hashed and
 * compressed through start_prep, and take() later collects the result. With nothing left to take,
 * it naps, or re-sends a chunk that looks stuck, over another path with rescue_send or on its own
 * stream. The queue, the in-flight map and the per-path table are shared with other tasks under
 * their own mutexes; where two are nested, the in-flight one is locked before the table's.
 */
#include "agent/send/subflow.hpp"

#include "agent/base/settings.hpp"
#include "runtime/executor.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "agent/progress/bandwidth_throttle.hpp"
#include "core/integrity_aligned.hpp"
#include "core/strict_json.hpp"
#include "runtime/blocking_job.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/events.hpp"
#include "runtime/task.hpp"
#include "transport/frame.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;
using transport::IoError;
using transport::IoResult;
using Ctx = std::shared_ptr<const SubflowContext>;

namespace {

constexpr auto kIdleNap = std::chrono::milliseconds(50);
// Ten times the nap, so a stalled file is scanned at most about once in ten wake-ups of an idle
// task.
constexpr auto kScanSpacing = std::chrono::milliseconds(500);

// `b` must not be earlier than `a`: a negative count would turn into a huge unsigned number and
// ruin the counter it is added to. Callers read `a` first, from a clock that never goes back.
std::uint64_t ns_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

// Sleeps up to `d`, less when the file's schedule saw an acknowledgement or a returned chunk
// since this task last looked.
asio::awaitable<void> nap(runtime::WatchReceiver<std::monostate>& activity, std::chrono::milliseconds d) {
  auto woken = activity.changed_until(runtime::now() + d);
  (void)co_await std::move(woken);
}

// compress_chunk_task, or only from memory (defined below).
std::optional<PrepResult> prepare_chunk(const SubflowContext& ctx, std::uint64_t index, bool cached_only);

// The prepared chunk does not carry its own index, so it is kept beside the job; the frame header
// and the release of the claim both need it.
struct Pending {
  std::uint64_t index = 0;
  runtime::BlockingJob<PrepResult> task;
};

// A job started before the ResumeState arrived is used first. It can be taken once only, so a
// chunk that comes back through the queue is prepared afresh.
Pending start_prep(const asio::any_io_executor& ex, const Ctx& ctx, std::uint64_t index) {
  if (ctx->ahead) {
    if (auto early = ctx->ahead->take(index)) return Pending{index, std::move(*early)};
  }
  return Pending{index, start_chunk_prep(ex, ctx, index)};
}

// The outcome of awaiting a preparation: the chunk, or nothing (read error, failed job). A
// read error of the source file is noted in the schedule: no re-dial can mend it.
asio::awaitable<std::optional<PreparedChunk>> take(Pending& p, FileSchedule& s) {
  // The order of the handlers matters: system_error and bad_alloc both derive from std::exception,
  // and the last handler would swallow them. A cancelled wait (operation_aborted) must go on
  // unwinding the coroutine, and so must a lack of memory; other exceptions just mean that there
  // is no chunk.
  try {
    auto r = co_await p.task.join();
    // Two layers: an empty `r` is a job that gave no result, while an error inside it is the text
    // from reading or hashing. Only the second is noted as a source failure.
    if (!r) co_return std::nullopt;
    if (!*r) {
      s.note_source_failure(std::move(r->error()));
      co_return std::nullopt;
    }
    co_return std::move(**r);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::nullopt;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// A failed write: the chunk goes back to the front when it is still in flight.
void give_back_if_inflight(FileSchedule& s, std::uint64_t chunk) {
  std::lock_guard lock(s.inflight.mutex);
  auto it = s.inflight.items.find(chunk);
  // The entry may have gone while the write was under way. Then there is nothing to return, and
  // pushing the chunk would queue it a second time.
  if (it == s.inflight.items.end()) return;
  // The count to lower belongs to the slot recorded in the entry, which need not be the caller's;
  // it is copied out because the erase destroys the entry.
  const auto holder = it->second.holder;
  s.inflight.items.erase(it);
  {
    std::lock_guard table_lock(s.table->mutex);
    s.table->at_locked(holder).in_flight -= 1;
  }
  s.queue.push_front(chunk);
  s.note_activity();
}

// The claim was made when the read-ahead started, so leaving without this would keep the chunk
// reserved with nobody to send it. The job itself is not awaited.
void drop_prefetch(FileSchedule& s, std::optional<Pending>& prefetch) {
  if (!prefetch) return;
  release_claim(s, prefetch->index);
  prefetch.reset();
}

// Sends one copy of a stuck chunk on a fresh stream of the target path: prepare, wait for the
// throttle, open, write the tag and the frame, finish. Every step hangs on the one before, and
// `ok` ends up true only when the whole frame was written; the result of finish() does not count.
asio::awaitable<bool> rescue_send(const Ctx& ctx, const RescuePick& pick) {
  auto& s = *ctx->schedule;
  bool ok = false;
  // The job owns a reference to the context, so the context outlives the work on the pool thread
  // even if this coroutine is gone by then.
  auto job = [ctx, chunk = pick.chunk] { return compress_chunk_task(*ctx, chunk); };
  std::optional<PrepResult> prepared;
  try {
    prepared.emplace(co_await runtime::run_blocking(std::move(job)));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  }
  if (prepared && !*prepared) s.note_source_failure(prepared->error());
  if (prepared && *prepared) {
    auto& pc = **prepared;
    // Copies pay for bandwidth like first sends, so rescuing cannot push the transfer over its
    // limit.
    co_await throttle_acquire(*ctx->progress, pc.payload().size());
    auto stream = co_await transport::open_bi_on(*ctx->link, *pick.target);
    if (stream) {
      ok = true;
      if (ctx->tag) {
        auto tag = std::span<const std::uint8_t>(*ctx->tag);
        ok = (co_await transport::write_all(*stream->writer, tag)).has_value();
      }
      if (ok) ok = (co_await write_prepared_chunk(*stream->writer, ctx->codec, pick.chunk, pc)).has_value();
      if (ok) (void)co_await stream->writer->finish();
    }
  }
  // Locked only after the last co_await, so the mutex is never held across a suspension.
  std::lock_guard lock(s.table->mutex);
  s.table->at_locked(*pick.target).rescue_busy = false;
  // The copy got through while the holder was over its window, so the holder's rate estimate is
  // halved, for example from 8 to 4. A failed copy instead sets the target's own rate to 0.
  if (ok && pick.holder_over_window) s.table->at_locked(pick.holder).rate /= 2;
  if (!ok) s.table->at_locked(*pick.target).rate = 0;
  co_return ok;
}

}  // namespace

runtime::BlockingJob<PrepResult> start_chunk_prep(const asio::any_io_executor& ex,
                                                  std::shared_ptr<const SubflowContext> ctx, std::uint64_t index) {
  // The attempt on the calling thread is made only for short chunks. An empty result means the
  // bytes were not all in memory, and the chunk goes to the pool as usual; an error is a result
  // too and is handed back in the finished job.
  if (ctx->source && is_short_chunk(*ctx->source, index)) {
    if (auto ready = prepare_chunk(*ctx, index, true)) return runtime::finished_blocking_job(std::move(*ready));
  }
  return runtime::start_blocking_job(ex, [ctx = std::move(ctx), index] { return compress_chunk_task(*ctx, index); });
}

bool is_short_chunk(const core::ChunkSource& source, std::uint64_t index) {
  const auto& g = source.manifest;
  // Must come before the subtraction below: past the end, `g.size - start` is unsigned and would
  // wrap to a huge length.
  if (index >= g.chunk_count) return true;  // outside the file: nothing to read
  const std::uint64_t start = index * g.chunk_size;
  // With 4 MiB chunks and a file of 4 MiB + 1000 bytes, chunk 0 gives min(4 MiB, 4 MiB + 1000) and
  // is not short, while chunk 1 gives min(4 MiB, 1000) and is.
  return std::min(g.chunk_size, g.size - start) <= kShortChunkBytes;
}

// Moves the job out and erases its entry under one lock, so two subflows can never get the same
// job.
std::optional<runtime::BlockingJob<PrepResult>> PreparedAhead::take(std::uint64_t index) {
  std::lock_guard lock(mutex);
  auto it = chunks.find(index);
  if (it == chunks.end()) return std::nullopt;
  auto task = std::move(it->second);
  chunks.erase(it);
  return task;
}

asio::awaitable<TaggedStreamPtr> open_tagged_stream(transport::LinkPtr link,
                                                    std::optional<std::array<std::uint8_t, 16>> tag,
                                                    std::optional<std::size_t> slot) {
  // Starts as an error only because it needs some value; one of the two branches replaces it. The
  // slot returned is the one the link reports, also when the caller asked for none.
  transport::LinkResult<transport::SlottedBiStream> opened = std::unexpected(std::string());
  if (slot)
    opened = co_await transport::open_bi_on(*link, *slot);
  else
    opened = co_await transport::open_bi_inner(*link);
  if (!opened) co_return nullptr;
  auto t = std::make_shared<TaggedStream>(TaggedStream{std::move(opened->writer), std::move(opened->reader), opened->slot});
  if (tag) {
    auto bytes = std::span<const std::uint8_t>(*tag);
    // The tag has to be the first bytes on the stream, so a stream whose tag failed is given up
    // here and never reaches a caller.
    if (!co_await transport::write_all(*t->writer, bytes)) co_return nullptr;
  }
  co_return t;
}

// No rates give "[]".
std::string format_rates(const std::vector<double>& rates) {
  std::string out = "[";
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (i) out += ", ";
    out += core::json_float(rates[i]);
  }
  out += "]";
  return out;
}

namespace {

// compress_chunk_task, or, with `cached_only`, the same work done only when the chunk's bytes
// are all in memory already (std::nullopt when they are not: nothing was counted then).
std::optional<PrepResult> prepare_chunk(const SubflowContext& ctx, std::uint64_t index, bool cached_only) {
  auto& p = *ctx.progress;
  PreparedChunk out;
  if (ctx.schedule) out.data = ctx.schedule->take_buffer();  // same length for every chunk but the last
  const auto t0 = runtime::now();
  std::uint64_t read_ns = 0;
  std::uint64_t hash_ns = 0;
  const auto& known = ctx.known_values;
  if (cached_only) {
    if (!core::read_chunk_if_cached(*ctx.source, index, out.data)) {
      // The buffer goes back to the schedule, since the pool job that follows will take one of its
      // own.
      if (ctx.schedule) ctx.schedule->recycle_buffer(std::move(out.data));
      return std::nullopt;
    }
    read_ns = ns_between(t0, runtime::now());
    // A known value is used only in `cv` mode and for an index inside the list; otherwise the
    // bytes just read are hashed. hash_ns then stays 0 for chunks that skipped the hashing.
    if (ctx.cv && known && index < known->size()) {
      out.hash = (*known)[index];
    } else {
      const auto t1 = runtime::now();
      const auto mode = ctx.cv ? core::ChunkValueMode::ChainingValue : core::ChunkValueMode::Hash;
      auto value = core::chunk_value(mode, out.data, index, ctx.source->manifest.chunk_size);
      if (!value) return PrepResult(std::unexpected(std::move(value.error())));
      out.hash = *value;
      hash_ns = ns_between(t1, runtime::now());
    }
  } else if (ctx.cv && known && index < known->size()) {
    if (auto r = core::read_chunk_into(*ctx.source, index, out.data); !r) return std::unexpected(r.error().text);
    read_ns = ns_between(t0, runtime::now());
    out.hash = (*known)[index];
  } else {
    // Read and hashed in one pass, each piece while it is still in the cache.
    const auto mode = ctx.cv ? core::ChunkValueMode::ChainingValue : core::ChunkValueMode::Hash;
    core::ReadHashTimes times;
    auto value = core::read_chunk_value(*ctx.source, index, mode, out.data, &times);
    if (!value && out.data.empty()) {
      // An empty chunk (outside the file) is not read; its value is that of no bytes.
      auto empty = core::chunk_value(mode, out.data, index, ctx.source->manifest.chunk_size);
      if (!empty) return std::unexpected(empty.error());
      value = *empty;
    }
    if (!value) return std::unexpected(value.error().text);
    out.hash = *value;
    read_ns = times.read_ns;
    hash_ns = times.hash_ns;
  }
  const auto t2 = runtime::now();
  bool tried = false;
  if (ctx.codec != Codec::None) {
    // When no compressed form comes back, payload() falls back to the raw bytes, and the header's
    // flag says so.
    auto c = compress_step(index, out.data, ctx.codec, *ctx.gate, *ctx.zstd_level);
    out.compressed = std::move(c.compressed);
    tried = c.tried;
  }
  const auto t3 = runtime::now();
  const std::uint64_t len = out.data.size();
  const auto compress_ns = ns_between(t2, t3);
  constexpr auto relaxed = std::memory_order_relaxed;
  // Reached only by chunks that were prepared: the error returns above leave all these counters
  // alone. Relaxed order is enough for plain sums that guard no other data.
  p.read_ns.fetch_add(read_ns, relaxed);
  p.read_bytes.fetch_add(len, relaxed);
  p.codec_ns.fetch_add(hash_ns + compress_ns, relaxed);
  p.hash_ns.fetch_add(hash_ns, relaxed);
  p.compress_ns.fetch_add(compress_ns, relaxed);
  p.codec_bytes.fetch_add(len, relaxed);
  // Counts only input the compressor was really tried on, so a ratio built on it is not diluted by
  // chunks that were passed over.
  p.compress_in_bytes.fetch_add(tried ? len : 0, relaxed);
  return PrepResult(std::move(out));
}

}  // namespace

std::expected<PreparedChunk, std::string> compress_chunk_task(const SubflowContext& ctx,
                                                              std::uint64_t index) {
  // Dereferencing is valid because only the `cached_only` path returns an empty optional; here
  // errors arrive inside the result.
  return *prepare_chunk(ctx, index, false);
}

asio::awaitable<IoResult<void>> write_prepared_chunk(transport::LinkWriter& w, Codec codec,
                                                     std::uint64_t index, const PreparedChunk& c) {
  const auto payload = c.payload();
  const auto layout = codec == Codec::None ? transport::ChunkLayout::Plain : transport::ChunkLayout::Coded;
  const auto header =
      transport::encode_chunk_header(layout, payload.size(), index, c.compressed.has_value(), c.hash);
  if (!w.is_write_vectored()) {
    if (auto ok = co_await transport::write_all(w, header.view()); !ok) co_return ok;
    co_return co_await transport::write_all(w, payload);
  }
  // Header and payload go out in one call where possible. A write may stop anywhere, so `first`
  // and the trimmed spans remember what is left.
  std::array<std::span<const std::uint8_t>, 2> bufs{header.view(), payload};
  std::size_t first = 0;
  while (first < bufs.size()) {
    auto n = co_await w.write_vectored(std::span<const std::span<const std::uint8_t>>(
        bufs.data() + first, bufs.size() - first));
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Zero bytes accepted means no progress; without this the loop would spin forever.
    if (*n == 0) co_return std::unexpected(IoError::write_zero());
    std::size_t left = *n;
    // If a 40-byte header and a 100-byte payload are offered and 60 bytes are taken, the header is
    // used up, 20 bytes come off the payload and the next call offers the last 80. The loop after
    // this one steps over an empty payload, which would otherwise be offered alone and end as
    // write_zero.
    while (left > 0 && first < bufs.size()) {
      const auto take = std::min(left, bufs[first].size());
      bufs[first] = bufs[first].subspan(take);
      left -= take;
      if (bufs[first].empty()) ++first;
    }
    while (first < bufs.size() && bufs[first].empty()) ++first;
  }
  co_return IoResult<void>{};
}

asio::awaitable<bool> subflow_sender(SubflowContext ctx_in,
                                     std::optional<runtime::Task<TaggedStreamPtr>> early) {
  // Shared and const from here on: the preparation jobs hold references and may still run after
  // this coroutine has returned.
  const Ctx ctx = std::make_shared<const SubflowContext>(std::move(ctx_in));
  auto& s = *ctx->schedule;
  auto& progress = *ctx->progress;
  const auto ex = runtime::unstranded(co_await asio::this_coro::executor);

  TaggedStreamPtr opened;
  if (early) {
    auto joined = co_await early->join();
    if (joined) opened = std::move(*joined);
  } else {
    opened = co_await open_tagged_stream(ctx->link, ctx->tag);
  }
  // A failed early task and a failed open end alike. No chunk has been claimed yet, so nothing
  // needs to be returned.
  if (!opened) co_return true;
  auto writer = std::move(opened->writer);
  auto reader = std::move(opened->reader);  // never read; kept open with the stream
  const std::size_t slot = opened->slot;
  // Scoped to the coroutine, so each return below ends it without further code.
  const PathStreamCount on_path(s.table, slot);

  std::optional<Pending> current;
  std::optional<Pending> prefetch;
  auto activity = s.watch_activity();
  for (;;) {
    // The chunk read ahead was claimed when its preparation began, so it becomes the current one
    // without a second claim.
    if (prefetch) {
      current = std::move(prefetch);
      prefetch.reset();
    } else {
      std::optional<std::uint64_t> next;
      if (may_take_more(s, progress, slot)) next = s.queue.pop_front();
      if (next) {
        // A refused claim drops this index and tries the next one in the queue.
        if (!claim_for_slot(s, slot, *next, runtime::now())) continue;
        current = start_prep(ex, ctx, *next);
      } else {
        // Idle handling.
        if (s.remaining_chunks.load() <= 0) {
          (void)co_await writer->finish();
          // The only exit that reports success: the queue gave nothing and no chunk of the file
          // remains.
          co_return false;
        }
        const auto now = runtime::now();
        bool stalled = false;
        {
          std::lock_guard lock(s.gap.mutex);
          stalled = std::chrono::duration<double>(now - s.gap.last_ack) > stall_threshold(s.gap);
        }
        bool scan = false;
        if (stalled) {
          std::lock_guard lock(s.rescue_mutex);
          // The clock is shared by all subflows of the file and moved before the scan. When two
          // idle tasks arrive together, the first sets it and scans, the second sees almost no
          // time passed and naps.
          if (now - s.rescue_clock > kScanSpacing) {
            s.rescue_clock = now;
            scan = true;
          }
        }
        std::optional<RescuePick> pick;
        if (scan) pick = pick_rescue(s, ctx->tag.has_value(), now);
        if (!pick) {
          co_await nap(activity, kIdleNap);
          continue;
        }
        if (pick->target) {
          // The outcome is ignored here because rescue_send has already entered it in the path
          // table; this task's own stream was not touched.
          if (debug_mc() && runtime::events_wanted(runtime::EventLevel::debug))
            runtime::emit("mc-debug", runtime::EventLevel::debug,
                          fmt::format("[mc-debug] rescue chunk={} holder={} target={} rates={}", pick->chunk,
                                      pick->holder, *pick->target, format_rates(pick->rates)));
          (void)co_await rescue_send(ctx, *pick);
          continue;
        }
        // A copy on this task's own stream queues behind every byte its connection has not sent
        // even once: while such bytes wait, the chunks in flight are slow (a long path shares its
        // window between the streams), not lost, and a copy would only delay them and every chunk
        // after them. The chunk keeps its new stamp and is looked at again later.
        if (writer->connection_unsent_bytes() > 0) {
          co_await nap(activity, kIdleNap);
          continue;
        }
        if (debug_mc() && runtime::events_wanted(runtime::EventLevel::debug))
          runtime::emit("mc-debug", runtime::EventLevel::debug,
                        fmt::format("[mc-debug] fallback-dup chunk={} holder={} via-link={} rates={}", pick->chunk,
                                    pick->holder, slot, format_rates(pick->rates)));
        current = start_prep(ex, ctx, pick->chunk);
      }
    }

    // Read-ahead of one chunk.
    if (!prefetch && may_take_more(s, progress, slot)) {
      if (auto next = s.queue.pop_front()) {
        if (claim_for_slot(s, slot, *next, runtime::now())) prefetch = start_prep(ex, ctx, *next);
      }
    }

    auto prepared = co_await take(*current, s);
    // Nothing was written, so both claims are released before the failure is reported.
    if (!prepared) {
      release_claim(s, current->index);
      drop_prefetch(s, prefetch);
      co_return true;
    }
    const auto payload_len = prepared->payload().size();
    // Waits before `t0` is read, so time spent held back by the throttle is not booked as network
    // time.
    co_await throttle_acquire(progress, payload_len);

    const auto count = ctx->drop_counter->fetch_add(1) + 1;
    // The latch is touched only once the count is reached. With drop_after = 3 the third write
    // finds it false and is dropped; the fourth finds it true and goes through. Zero turns the
    // hook off.
    const bool killed = ctx->drop_after >= 1 && count >= static_cast<std::uint64_t>(ctx->drop_after) &&
                        !ctx->drop_latch->exchange(true);
    bool wrote = false;
    const auto t0 = runtime::now();
    if (!killed) wrote = (co_await write_prepared_chunk(*writer, ctx->codec, current->index, *prepared)).has_value();
    if (!wrote) {
      // "test: injected subflow drop" (hook) or a write error: only the boolean is reported.
      give_back_if_inflight(s, current->index);
      zero_path_rate(s, slot);
      drop_prefetch(s, prefetch);
      co_return true;
    }
    progress.net_ns.fetch_add(ns_between(t0, runtime::now()), std::memory_order_relaxed);
    progress.net_bytes.fetch_add(payload_len, std::memory_order_relaxed);
    // Only now may the buffer be reused: an uncompressed payload is a view of these very bytes.
    s.recycle_buffer(std::move(prepared->data));
    current.reset();
  }
}

asio::awaitable<void> spawn_subflow_sender(SubflowContext ctx,
                                          std::optional<runtime::Task<TaggedStreamPtr>> early) {
  // Copied out first, since `ctx` is moved into the sender on the next line.
  auto results = ctx.results;
  const bool failed = co_await subflow_sender(std::move(ctx), std::move(early));
  (void)results.try_send(failed);
}

}  // namespace nilvo::agent
