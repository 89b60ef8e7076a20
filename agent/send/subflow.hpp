#pragma once
// One subflow task of a file: opens a data stream, writes the file's 16-byte stream tag and
// sends chunk frames for the chunks it takes from the shared queue, within its path's window;
// when idle it re-sends stuck chunks (rescue over another path, or a duplicate on its own
// stream). Reports one boolean on the results channel: true when the subflow failed.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/progress/transfer_progress.hpp"
#include "agent/send/compress.hpp"
#include "agent/send/host_state.hpp"
#include "agent/send/schedule.hpp"
#include "core/page_aligned.hpp"
#include "runtime/blocking_job.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "transport/link.hpp"

namespace nilvo::agent {

struct PreparedChunk {
  core::PageAlignedBytes data;  // page-aligned: the file's reads copy into it at full speed
  Hash32 hash{};
  std::optional<std::vector<std::uint8_t>> compressed;
  std::span<const std::uint8_t> payload() const {
    return compressed ? std::span<const std::uint8_t>(*compressed)
                      : std::span<const std::uint8_t>(data);
  }
};

struct PreparedAhead;

struct SubflowContext {
  transport::LinkPtr link;
  std::optional<std::array<std::uint8_t, 16>> tag;
  FileSchedulePtr schedule;
  ChunkSourcePtr source;
  std::shared_ptr<TransferProgress> progress;
  Codec codec = Codec::None;
  bool cv = false;
  // With `cv`: the chaining value of every chunk, already formed when the file was hashed for
  // the catalog. A chunk then goes out with its known value instead of being hashed again; the
  // receiver still checks every chunk's bytes against it, so a file that changed since it was
  // hashed fails there.
  std::shared_ptr<const std::vector<Hash32>> known_values;
  CompressGatePtr gate;
  std::shared_ptr<std::atomic<std::uint8_t>> zstd_level;
  // Test hook: fail the task that starts the drop_after-th chunk write of the file.
  std::int64_t drop_after = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> drop_counter;
  std::shared_ptr<std::atomic<bool>> drop_latch;
  runtime::Sender<bool> results;
  // Chunks prepared while the receiver's ResumeState was on its way (may be null).
  std::shared_ptr<PreparedAhead> ahead;
};

using PrepResult = std::expected<PreparedChunk, std::string>;

// Chunks of a file read, hashed and compressed ahead of the receiver's ResumeState, by index;
// a subflow that takes one of them from the queue uses its preparation instead of starting one.
// Those the receiver turns out to hold are dropped unsent (their jobs finish unseen).
struct PreparedAhead {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, runtime::BlockingJob<PrepResult>> chunks;
  std::optional<runtime::BlockingJob<PrepResult>> take(std::uint64_t index);
};

// A data stream opened on the link with the file's stream tag written (when the file has one),
// and the slot the link put it on (`slot` when given; a link without lanes has only one).
struct TaggedStream {
  transport::LinkWriterPtr writer;
  transport::LinkReaderPtr reader;
  std::size_t slot = 0;
};
using TaggedStreamPtr = std::shared_ptr<TaggedStream>;
// Null when the stream cannot be opened or the tag cannot be written.
boost::asio::awaitable<TaggedStreamPtr> open_tagged_stream(
    transport::LinkPtr link, std::optional<std::array<std::uint8_t, 16>> tag, std::optional<std::size_t> slot = {});

// Reads, hashes and (when a codec is set) compresses chunk `index`; adds the stage counters.
// Blocking.
std::expected<PreparedChunk, std::string> compress_chunk_task(const SubflowContext& ctx,
                                                              std::uint64_t index);

// Starts compress_chunk_task for chunk `index` on the blocking pool (a job, not a task: a file
// of one chunk costs no task for its preparation). A short chunk (is_short_chunk) whose bytes
// are all in memory already is prepared on the calling thread instead, and the job handed back
// has finished: reading it waits on no device, and the preparation (a hash and at most a
// compression of 64 KiB, tens of microseconds) costs less than the two hand-offs between
// threads of a trip through the pool, which on a busy machine each wait for a processor.
runtime::BlockingJob<PrepResult> start_chunk_prep(const boost::asio::any_io_executor& ex,
                                                  std::shared_ptr<const SubflowContext> ctx, std::uint64_t index);
// A chunk of at most kShortChunkBytes (a small file's, or the last of a larger one).
inline constexpr std::uint64_t kShortChunkBytes = 64 * 1024;
bool is_short_chunk(const core::ChunkSource& source, std::uint64_t index);

// The subflow loop; true when the subflow failed. `early`, when given, is the task that opened
// (or is opening) this subflow's stream ahead of the ResumeState.
boost::asio::awaitable<bool> subflow_sender(SubflowContext ctx,
                                            std::optional<runtime::Task<TaggedStreamPtr>> early = {});
// Task body: runs subflow_sender and sends its result (a closed channel is ignored).
boost::asio::awaitable<void> spawn_subflow_sender(
    SubflowContext ctx, std::optional<runtime::Task<TaggedStreamPtr>> early = {});

// Writes one chunk frame (coded layout when a codec is set) header and payload, vectored when
// the stream supports it.
boost::asio::awaitable<transport::IoResult<void>> write_prepared_chunk(transport::LinkWriter& w,
                                                                       Codec codec,
                                                                       std::uint64_t index,
                                                                       const PreparedChunk& c);

// "[1.0, 2.5]": each rate in the shortest form that reads back, with a fraction digit.
std::string format_rates(const std::vector<double>& rates);

}  // namespace nilvo::agent
