/*
 * Decides for each chunk whether compressing it is worth the time, compresses it, and tunes the
 * zstd level while the transfer runs. compress_step consults and updates the file's CompressGate,
 * whose atomics let several threads work on chunks of one file at once. A separate coroutine
 * samples the progress counters every two seconds, passes the differences to auto_level_step and
 * stores a new level in an atomic that compress_step reads for its next zstd chunk. The two sides
 * share nothing else but that level and the counters, so a level change takes effect between
 * chunks and never inside one.
 */
#include "agent/send/compress.hpp"

#include <lz4.h>
#include <zstd.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/base/settings.hpp"
#include "core/env.hpp"
#include "runtime/events.hpp"
#include "runtime/timer.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

// The index is capped at the last entry: preset 7 reads entry 2 and gives level 19.
int zstd_preset_level(std::uint8_t preset) { return zstd_level_presets[std::min<int>(preset, 2)]; }

// --- gate -----------------------------------------------------------------------------------

namespace {
// Entries are lower case and without a dot, as extension_of returns them, because the lookup
// compares whole strings exactly.
constexpr std::array<std::string_view, 29> kIncompressible = {
    "mp4", "mkv", "mov", "avi", "webm", "mp3", "aac", "flac", "ogg", "jpg",
    "jpeg", "png", "gif", "webp", "heic", "zip", "7z", "rar", "gz", "bz2",
    "xz", "zst", "br", "tgz", "docx", "xlsx", "pptx", "apk", "jar"};

bool starts(std::span<const std::uint8_t> c, std::initializer_list<std::uint8_t> magic,
            std::size_t at = 0) {
  // The length is checked first, so a chunk too short for the pattern at this offset is a mismatch
  // and nothing is read past its end.
  if (c.size() < at + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), c.begin() + static_cast<std::ptrdiff_t>(at));
}
}  // namespace

// The folder part is cut off first, so a dot in a folder name does not count: "dir.d/README" has
// no extension. "a.tar.GZ" gives "gz", and ".profile" gives nothing.
std::string extension_of(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

bool is_incompressible_extension(std::string_view ext) {
  return std::find(kIncompressible.begin(), kIncompressible.end(), ext) != kIncompressible.end();
}

CompressGatePtr compress_gate_seed(std::string_view file_name, bool gate_on) {
  auto g = std::make_shared<CompressGate>();
  // A forced gate makes compress_step try every chunk, so the other fields no longer influence the
  // decision.
  if (!gate_on) {
    g->forced = true;
    return g;
  }
  const auto ext = extension_of(file_name);
  g->incompressible = !ext.empty() && is_incompressible_extension(ext);
  return g;
}

// The signatures are grouped by the chunk length they need, shortest first. A chunk under 3 bytes
// matches nothing.
bool sniff_incompressible(std::span<const std::uint8_t> c) {
  if (c.size() < 3) return false;
  if (starts(c, {0x1f, 0x8b, 0x08}) || starts(c, {0xff, 0xd8, 0xff})) return true;
  if (c.size() >= 4 &&
      (starts(c, {0x50, 0x4b, 0x03, 0x04}) || starts(c, {0x28, 0xb5, 0x2f, 0xfd}) ||
       starts(c, {0x66, 0x4c, 0x61, 0x43}) || starts(c, {0x4f, 0x67, 0x67, 0x53}) ||
       starts(c, {0x1a, 0x45, 0xdf, 0xa3})))
    return true;
  if (c.size() >= 6 &&
      (starts(c, {0x37, 0x7a, 0xbc, 0xaf, 0x27, 0x1c}) ||
       starts(c, {0x52, 0x61, 0x72, 0x21, 0x1a, 0x07}) ||
       starts(c, {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00}) ||
       starts(c, {0x47, 0x49, 0x46, 0x38, 0x37, 0x61}) ||
       starts(c, {0x47, 0x49, 0x46, 0x38, 0x39, 0x61})))
    return true;
  // The second pattern sits at offset 4, and the four bytes before it may hold anything.
  if (c.size() >= 8 &&
      (starts(c, {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a}) ||
       starts(c, {0x66, 0x74, 0x79, 0x70}, 4)))
    return true;
  if (c.size() >= 10) {
    // The three leading bytes are printable ASCII that ordinary text could also begin with, so the
    // bytes after them must lie in narrow ranges too before the chunk counts as compressed.
    if (starts(c, {0x49, 0x44, 0x33}) && (c[3] == 2 || c[3] == 3 || c[3] == 4) && c[6] < 0x80 &&
        c[7] < 0x80 && c[8] < 0x80 && c[9] < 0x80)
      return true;
    if (starts(c, {0x42, 0x5a, 0x68}) && c[3] >= 0x31 && c[3] <= 0x39 &&
        starts(c, {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}, 4))
      return true;
  }
  // Two patterns must match, at offsets 0 and 8. The four bytes between them vary and are not
  // looked at.
  if (c.size() >= 12 && starts(c, {0x52, 0x49, 0x46, 0x46}) &&
      (starts(c, {0x41, 0x56, 0x49, 0x20}, 8) || starts(c, {0x57, 0x45, 0x42, 0x50}, 8)))
    return true;
  return false;
}

namespace {

std::optional<std::vector<std::uint8_t>> try_lz4(std::span<const std::uint8_t> chunk) {
  // Room for a tenth more than the input plus 20 bytes: a chunk of 65,536 bytes gets 72,109. LZ4's
  // worst case grows by about 1/255 plus 16, so data that does not compress still fits and is
  // turned down later by its size.
  const std::size_t cap = chunk.size() * 110 / 100 + 20;
  if (chunk.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return std::nullopt;
  std::vector<std::uint8_t> out(cap);
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(chunk.data()),
                                     reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(chunk.size()), static_cast<int>(cap));
  // LZ4 reports failure as 0, which counts as a failed try and not as an empty result.
  if (n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// One compression context per blocking thread, reset before every use (same frames as a new
// context each time, without the allocation).
ZSTD_CCtx* thread_cctx() {
  // The thread owns its context and frees it on exit, so the pointer returned here must not be
  // handed to another thread.
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx;
  if (!ctx) {
    ctx.reset(ZSTD_createCCtx());
    if (!ctx) throw std::bad_alloc();
  }
  // Parameters are reset along with the session, so the level set for the previous chunk cannot
  // leak into this one.
  ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
  return ctx.get();
}

std::optional<std::vector<std::uint8_t>> try_zstd(std::span<const std::uint8_t> chunk, int level) {
  ZSTD_CCtx* cctx = thread_cctx();
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)))
    return std::nullopt;
  if (ZSTD_isError(ZSTD_CCtx_loadDictionary(cctx, nullptr, 0))) return std::nullopt;
  // With this bound as capacity, compression cannot fail for lack of output space.
  std::vector<std::uint8_t> out(ZSTD_compressBound(chunk.size()));
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), chunk.data(), chunk.size());
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace

// Safe to reason about per chunk, not per order: chunks of a file may arrive here in any sequence,
// and the gate's verdict follows whatever has been tried so far. An outcome with tried set but no
// compressed data means the attempt did not shrink the chunk.
CompressOutcome compress_step(std::uint64_t index, std::span<const std::uint8_t> chunk, Codec codec,
                              CompressGate& gate, const std::atomic<std::uint8_t>& zstd_level) {
  CompressOutcome out;
  if (codec == Codec::None) return out;
  bool attempt = false;
  if (gate.forced.load(std::memory_order_relaxed)) {
    attempt = true;
  } else {
    if (index == 0) {
      bool expected = false;
      // The exchange lets one caller per file sniff chunk 0. The helped check covers a chunk 0
      // that comes after others have already shrunk, since a real success outweighs a signature.
      if (gate.sniffed.compare_exchange_strong(expected, true) &&
          !gate.helped.load(std::memory_order_relaxed) && sniff_incompressible(chunk))
        gate.incompressible.store(true, std::memory_order_relaxed);
    }
    // The counter returns its old value, so the probes are n = 0, 64, 128 and so on. The first
    // chunk to arrive is therefore tried even when the extension is listed. Between probes, chunks
    // are tried until eight failures in a row have built up.
    const auto n = gate.probe_counter.fetch_add(1, std::memory_order_relaxed);
    if (n % 64 == 0)
      attempt = true;
    else
      attempt = !gate.incompressible.load(std::memory_order_relaxed) &&
                gate.failures.load(std::memory_order_relaxed) <= 7;
  }
  if (!attempt) return out;
  out.tried = true;
  auto packed = codec == Codec::Lz4 ? try_lz4(chunk)
                                    : try_zstd(chunk, zstd_level.load(std::memory_order_relaxed));
  // A result of equal size counts as a failure, as sending it would save nothing. One success
  // clears both the presumption and the failure count, so a single lucky probe reopens the gate
  // for the chunks that follow.
  if (packed && packed->size() < chunk.size()) {
    out.compressed = std::move(packed);
    gate.helped.store(true, std::memory_order_relaxed);
    gate.incompressible.store(false, std::memory_order_relaxed);
    gate.failures.store(0, std::memory_order_relaxed);
  } else {
    auto f = gate.failures.load(std::memory_order_relaxed);
    // The count stops at its maximum instead of wrapping to 0, which would reopen the gate. A
    // failed exchange reloads f, so no concurrent increment is lost.
    while (f != UINT32_MAX && !gate.failures.compare_exchange_weak(f, f + 1)) {
    }
  }
  return out;
}

// --- level controller -----------------------------------------------------------------------

int zstd_step_down(int level) {
  if (level > 19) return 19;
  if (level > 15) return 15;
  if (level > 12) return 12;
  if (level > 9) return 9;
  if (level > 6) return 6;
  if (level > 3) return 3;
  return 1;
}

// The same ladder upwards: 1 and 2 both give 3, and 19 stays at 19. The caller compares the result
// with its ceiling.
int zstd_step_up(int level) {
  if (level <= 0) return 1;
  if (level < 3) return 3;
  if (level < 6) return 6;
  if (level < 9) return 9;
  if (level < 12) return 12;
  if (level < 15) return 15;
  return 19;
}

// Compares stage speeds, all in source bytes per second. Take one stream, dt 2 s, 200 MB read in
// 0.5 s, compressed in 1.8 s, and 100 MB sent in 0.4 s. Then x is 0.5, t 100 MB/s, c about 111, w
// 500 and rd 400. As 130 exceeds 111 and both w and rd exceed 200, compression is what holds the
// transfer back, and level 19 drops to 15.
std::optional<int> auto_level_step(AutoLevelState& st, const StageSample& d, double dt,
                                   std::uint64_t streams) {
  // Ticks are counted even when the sample is then rejected, so idle time also uses up the wait
  // after a change.
  if (st.ticks_since_change < UINT32_MAX) ++st.ticks_since_change;
  // Samples with too little data or time are ignored because their rates would be noise. The same
  // checks keep the divisors read_bytes, send_ns, compress_ns and dt from being zero.
  if (d.read_bytes == 0 || d.send_ns < 20'000'000 || d.sent_bytes < 524'288 || dt < 1.0 ||
      d.compress_in_bytes < 2'097'152 || d.compress_ns < 20'000'000)
    return std::nullopt;
  const double s = static_cast<double>(std::max<std::uint64_t>(streams, 1));
  const double sent = static_cast<double>(d.sent_bytes);
  // The share of read bytes that reached the wire. Dividing by it converts wire rates to source
  // rates, and the floor of 0.02 limits that factor to 50.
  const double x = std::clamp(sent / static_cast<double>(d.read_bytes), 0.02, 1.0);
  const double t = sent / dt / x;
  const double c = static_cast<double>(d.compress_in_bytes) / (d.compress_ns / 1e9) * s;
  const double w = sent / (d.send_ns / 1e9) * s / x;
  const double rd = static_cast<double>(d.read_bytes) / (d.read_ns / 1e9) * s;
  // A change sets the counter to 0, so the next tick is skipped and the second may act again. The
  // initial value of 2 lets the very first tick act.
  if (st.ticks_since_change < 2) return std::nullopt;
  std::optional<int> next;
  // Below 20 ms of reading, rd is too rough or even infinite, so the read condition is left out.
  const bool down = d.read_ns >= 20'000'000 ? (1.3 * t > c && w > 2 * t && rd > 2 * t)
                                            : (w > 2 * t && 1.3 * t > c);
  if (down) {
    if (st.current > 1) next = zstd_step_down(st.current);
  } else {
    const double ref = std::isnan(w) ? t : std::max(t, w);
    // Raising needs compression over three times as fast as the larger of t and w, while lowering
    // starts near 1.3 times t. The gap keeps the level from swinging back and forth. With x 0.5, c
    // 500, t 100 and w 120, 500 exceeds 360 and level 3 may rise to 6.
    if (x < 0.9 && c > 3 * ref && st.current < 19) {
      const int up = zstd_step_up(st.current);
      // A step that would pass the ceiling is dropped, not shortened: with ceiling 3, level 3
      // stays because the next rung is 6.
      if (up <= st.ceiling) next = up;
    }
  }
  if (!next || *next == st.current) return std::nullopt;
  st.current = *next;
  st.ticks_since_change = 0;
  return next;
}

namespace {

// The order must match the fields of StageSample, where the net counters fill the send fields. The
// loads are separate and relaxed, so a sample is not an exact instant.
StageSample sample_of(const TransferProgress& p) {
  auto ld = [](const TransferProgress::Counter& c) { return c.load(std::memory_order_relaxed); };
  return {ld(p.read_ns), ld(p.read_bytes), ld(p.compress_ns),
          ld(p.compress_in_bytes), ld(p.net_ns), ld(p.net_bytes)};
}

asio::awaitable<void> zstd_auto_level(std::shared_ptr<TransferProgress> progress,
                                      std::shared_ptr<std::atomic<std::uint8_t>> level,
                                      std::shared_ptr<std::atomic<std::uint64_t>> live_streams,
                                      std::uint8_t preset) {
  const bool debug = debug_compress();
  AutoLevelState st;
  st.ceiling = zstd_preset_level(preset);
  // Starts from the level in use, but never above the preset's ceiling, even if the shared value
  // is higher.
  st.current = std::min<int>(st.ceiling, level->load());
  StageSample prev = sample_of(*progress);
  auto prev_tick = runtime::now();
  constexpr auto kPeriod = std::chrono::seconds(2);
  auto deadline = prev_tick + kPeriod;
  runtime::Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = runtime::now();
    while (deadline <= now) deadline += kPeriod;  // missed ticks are skipped
    // The real elapsed time is used and not the nominal two seconds, so a late wake-up does not
    // inflate the rates.
    const double dt = std::chrono::duration<double>(now - prev_tick).count();
    prev_tick = now;
    const StageSample cur = sample_of(*progress);
    // If any counter went down, the unsigned differences below wrap to huge values. Such a tick is
    // discarded, yet prev already holds the new sample and serves as the next baseline.
    const bool backwards = cur.read_ns < prev.read_ns || cur.read_bytes < prev.read_bytes ||
                           cur.compress_ns < prev.compress_ns ||
                           cur.compress_in_bytes < prev.compress_in_bytes ||
                           cur.send_ns < prev.send_ns || cur.sent_bytes < prev.sent_bytes;
    const StageSample delta{cur.read_ns - prev.read_ns, cur.read_bytes - prev.read_bytes,
                            cur.compress_ns - prev.compress_ns,
                            cur.compress_in_bytes - prev.compress_in_bytes,
                            cur.send_ns - prev.send_ns, cur.sent_bytes - prev.sent_bytes};
    prev = cur;
    if (backwards) {
      // auto_level_step is skipped here, so its tick count is advanced by hand.
      if (st.ticks_since_change < UINT32_MAX) ++st.ticks_since_change;
      continue;
    }
    if (auto next = auto_level_step(st, delta, dt, live_streams->load())) {
      level->store(static_cast<std::uint8_t>(std::clamp(*next, 1, 255)));
      if (debug)
        runtime::emit("compress", runtime::EventLevel::debug,
                      fmt::format("[compress] zstd level -> {} (ceiling {})", *next, st.ceiling));
    }
  }
}

}  // namespace

// Without `on` no task exists and the level stays as the caller set it. The task shares ownership
// of the counters and the level, so they stay valid for as long as it runs. Its loop has no exit
// of its own, so the holder of the task has to end it.
std::optional<runtime::Task<void>> spawn_zstd_auto_level(
    asio::any_io_executor ex, bool on, std::shared_ptr<TransferProgress> progress,
    std::shared_ptr<std::atomic<std::uint8_t>> zstd_level,
    std::shared_ptr<std::atomic<std::uint64_t>> live_streams, std::uint8_t preset) {
  if (!on) return std::nullopt;
  return runtime::spawn(ex, zstd_auto_level(std::move(progress), std::move(zstd_level),
                                            std::move(live_streams), preset));
}

}  // namespace nilvo::agent
