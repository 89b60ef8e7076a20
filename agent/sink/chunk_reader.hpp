#pragma once
// The chunk stream reader: one task per data stream of a file. For each chunk frame it checks
// the index, claims the chunk, runs the write-out job on the blocking pool, accounts it in the
// transfer's progress record and acknowledges it on the control stream. Outcomes travel only
// through the file's FailureSlot and DoneSignal, the progress record and the Acks.
//
// Pipelining: the stream is read by a task of its own that stays one frame ahead of the
// write-out, so the link keeps delivering while a chunk is decoded, verified and written.
// Frames are still handled strictly in stream order, one write-out job at a time per stream,
// and a frame is acknowledged only after its job has written and marked it; a frame read
// ahead of a failure is dropped unhandled. An Ack goes out from the reader itself while the
// control writer's lock is free; from the first Ack that finds it held, the stream's Acks go to
// a second task of the stream, which writes whatever has gathered (whole frames, in order)
// under one hold of the lock. The file's AckBacklog counts them until they are out, so they
// precede the file's Done.
//
// Memory: a frame's payload goes into a buffer sized by the declared length only after that
// length passed the manifest's chunk size; written-out buffers go back to the reading side,
// so a stream holds at most three payload buffers and one decode buffer, and steady-state
// frames allocate nothing of chunk size.

#include "agent/base/settings.hpp"
#include "agent/control/control_writer.hpp"
#include "agent/control/messages.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/sink/chunk_commit.hpp"
#include "agent/sink/resume_journal.hpp"
#include "agent/sink/sink.hpp"
#include "agent/sink/stream_router.hpp"
#include "core/proto.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace nilvo::agent {

// The file's failure: the last one stored stays.
class FailureSlot {
 public:
  boost::asio::awaitable<void> store(core::ProtoError failure);
  boost::asio::awaitable<std::optional<core::ProtoError>> get();

 private:
  runtime::Mutex mutex_;
  std::optional<core::ProtoError> failure_;
};
using FailureSlotPtr = std::shared_ptr<FailureSlot>;

// A watched flag that starts false; set() wakes every watcher.
class DoneSignal {
 public:
  DoneSignal();
  void set();
  bool is_set() const;
  runtime::WatchReceiver<bool> subscribe() const;
  // Completes once the flag is set.
  boost::asio::awaitable<void> wait();
  // Closed once the flag is set, and nothing is ever sent on it: a select waits for the flag
  // among its other sources with runtime::on_recv, without a task of its own (as an on_await
  // of wait() would start, at every call).
  runtime::Receiver<std::monostate>& ended() { return ended_rx_; }

 private:
  explicit DoneSignal(std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> pair);
  runtime::WatchSender<bool> tx_;
  runtime::WatchReceiver<bool> keep_;
  runtime::Sender<std::monostate> ended_tx_;  // kept: the channel closes only on set()
  runtime::Receiver<std::monostate> ended_rx_;
};
using DoneSignalPtr = std::shared_ptr<DoneSignal>;

// The Acks of one file's readers that are not on the control stream yet, and the end of the
// file's acknowledging. The file receiver waits for the backlog to empty before it answers the
// file, so the sender has every Ack of the file before its Done, without waiting for the data
// streams to end; it ends the acknowledging under the control writer's lock as it writes the
// Done, and Acks of the file that still come (a duplicate copy of a chunk) are dropped: after the
// Done the sender would take them for chunks of its next file.
class AckBacklog {
 public:
  AckBacklog();
  void add(std::uint64_t n);
  // Written, dropped or given up.
  void settle(std::uint64_t n);
  bool empty() const { return queued_.load(std::memory_order_acquire) == 0; }
  // Completes once nothing is queued.
  boost::asio::awaitable<void> wait_empty();
  // As wait_empty(), giving up at `deadline` (a wait bounded without a task or a select).
  boost::asio::awaitable<void> wait_empty_until(std::chrono::steady_clock::time_point deadline);
  // Both under the control writer's lock.
  void end() { ended_.store(true, std::memory_order_release); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<bool> ended_{false};
  runtime::WatchSender<std::monostate> bell_;
};
using AckBacklogPtr = std::shared_ptr<AckBacklog>;

// The end of a file (forcing it to disk, the whole-file hash, the move into place) done by the
// write-out job of the chunk whose mark completed the file's journal, on the blocking pool right
// after that mark, so that a file's last chunk and its end cost one hand-over to the pool, not
// two (a folder of small files pays that for every file). Exactly one party ends a file: the
// job, or the file receiver (a pause, a failure, a file completed without a stream), whichever
// calls take() first; the loser leaves the ending alone and the receiver, when the job won,
// waits for it and answers with what it found.
class FileFinish {
 public:
  explicit FileFinish(std::function<void()> work);
  // True for the first caller only.
  bool take() { return !taken_.exchange(true, std::memory_order_acq_rel); }
  // Blocking, in a write-out job: the work, when take() is won; then the ending is over.
  void run_if_first();
  // Completes once a won run_if_first() has done its work (at once when it is done).
  boost::asio::awaitable<void> wait_over();

 private:
  std::atomic<bool> taken_{false};
  std::function<void()> work_;
  runtime::WatchSender<bool> over_;
};
using FileFinishPtr = std::shared_ptr<FileFinish>;

// A reader gives its stream up when, while it awaits or reads a frame, no byte of the stream
// arrives for the chunk time-out (chunk_timeout(), agent/base/settings.hpp, read at every call);
// a slow stream that keeps delivering is never given up.

struct ChunkReaderInputs {
  DataStream stream;  // its tag (if any) already read
  FileManifest manifest;
  ChunkCodec codec = ChunkCodec::none;  // none: plain frames; else coded frames
  PartialWriterPtr file;
  ResumeJournalPtr journal;
  InFlightSetPtr in_flight;
  ChunkValues cv_layer;  // may be null
  CvTablePtr cv_table;   // may be null
  TransferProgressPtr progress;
  ControlWriterPtr control;
  FailureSlotPtr failure;
  DoneSignalPtr done;
  AckBacklogPtr acks;  // may be null: the reader's Acks are then not accounted
  std::int64_t stop_after = 0;  // NILVO_TEST_STOP_AFTER_CHUNKS; <= 0: off
  // May be null. When its channel closes (the file is over), the reader ends as at the end of
  // its stream, without waiting for that end: the quiet way to stop it, where an abort would
  // unwind it and its helpers through an exception each.
  std::shared_ptr<runtime::Receiver<std::monostate>> stop;
  // May be null: the file's end is then always the file receiver's.
  FileFinishPtr finish;
  // The chunk's write-out (and the file's end that it may run) is short work on the file's
  // sink (Sink::short_file): it runs inline on the reader instead of on the blocking pool.
  bool short_commit = false;
  // The file's end (which forces it to stable storage) is short work too. When the chunk's
  // write-out is short and the end is not, the end runs on the blocking pool after it.
  bool short_finish = false;
};

boost::asio::awaitable<void> read_chunk_stream(ChunkReaderInputs in);
runtime::Task<void> spawn_chunk_stream_reader(boost::asio::any_io_executor ex, ChunkReaderInputs in);

}  // namespace nilvo::agent
