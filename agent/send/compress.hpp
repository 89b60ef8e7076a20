#pragma once
// Chunk compression on the sending side: a per-file gate that decides cheaply whether a chunk
// is worth a try (extension list, magic numbers of the first chunk, one probe in 64, back-off
// after repeated failures), one-shot zstd or LZ4-block compression, and the per-file zstd level
// controller that follows the transfer's stage counters.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/progress/transfer_progress.hpp"
#include "runtime/task.hpp"

namespace nilvo::agent {

enum class Codec : std::uint8_t { None = 0, Zstd = 1, Lz4 = 2 };

// Base zstd level of compression presets 0, 1, 2.
inline constexpr int zstd_level_presets[3] = {1, 3, 19};
int zstd_preset_level(std::uint8_t preset);  // presets above 2 count as 2


struct CompressGate {
  std::atomic<std::uint64_t> probe_counter{0};
  std::atomic<std::uint32_t> failures{0};
  std::atomic<bool> incompressible{false};
  std::atomic<bool> sniffed{false};
  std::atomic<bool> helped{false};
  std::atomic<bool> forced{false};
};
using CompressGatePtr = std::shared_ptr<CompressGate>;

// The extension of the last path component, lower-cased; empty when there is none (no dot, or
// the dot is the first character).
std::string extension_of(std::string_view name);
bool is_incompressible_extension(std::string_view lowered_extension);
// The gate of one file, seeded before its first chunk: presumed incompressible when its name
// has a listed extension (is_incompressible_extension); off (`gate_on` false: no codec, or
// NILVO_COMPRESS_GATE is "0"): every chunk is tried, the name not looked at.
CompressGatePtr compress_gate_seed(std::string_view file_name, bool gate_on);
// Magic numbers of already-compressed formats at the start of chunk 0.
bool sniff_incompressible(std::span<const std::uint8_t> chunk);

struct CompressOutcome {
  std::optional<std::vector<std::uint8_t>> compressed;  // strictly shorter than the chunk
  bool tried = false;
};
// The compression step for chunk `index` (codec not None); blocking.
CompressOutcome compress_step(std::uint64_t index, std::span<const std::uint8_t> chunk, Codec codec,
                              CompressGate& gate, const std::atomic<std::uint8_t>& zstd_level);

// --- zstd level controller ------------------------------------------------------------------
struct StageSample {
  std::uint64_t read_ns, read_bytes, compress_ns, compress_in_bytes, send_ns, sent_bytes;
};
struct AutoLevelState {
  int ceiling = 1;
  int current = 1;
  std::uint32_t ticks_since_change = 2;
};
// One evaluated tick: deltas since the previous tick over dt seconds with `streams` live data
// streams; returns the new level when it changes.
std::optional<int> auto_level_step(AutoLevelState& st, const StageSample& delta, double dt_seconds,
                                   std::uint64_t streams);
int zstd_step_down(int level);
int zstd_step_up(int level);

// Starts the controller when `on`; it runs until aborted.
std::optional<runtime::Task<void>> spawn_zstd_auto_level(
    boost::asio::any_io_executor ex, bool on, std::shared_ptr<TransferProgress> progress,
    std::shared_ptr<std::atomic<std::uint8_t>> zstd_level,
    std::shared_ptr<std::atomic<std::uint64_t>> live_streams, std::uint8_t preset);

}  // namespace nilvo::agent
