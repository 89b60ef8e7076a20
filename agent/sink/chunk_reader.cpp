#include "agent/sink/chunk_reader.hpp"

#include "core/env.hpp"
#include "runtime/executor.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/due_wait.hpp"
#include "runtime/events.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"
#include "transport/byte_stream.hpp"
#include "transport/frame.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>

namespace nilvo::agent {

namespace {

// How many frames a stream's reading side may hold ready beyond the one being written out.
// While one chunk is decoded, verified and written on the blocking pool, the next frame is
// already coming off the link, so neither the link nor the disk waits for the other.
constexpr std::size_t kReadAhead = 1;

struct FrameHead {
  std::uint64_t index = 0;
  bool compressed = false;
  Hash32 hash{};
};

// One frame as the reading side hands it over: its head and its payload buffer.
struct ReadFrame {
  FrameHead head;
  std::vector<std::uint8_t> payload;
};

// What a write-out job hands back: its outcome and the payload buffer it owned.
struct CommitRun {
  std::expected<ChunkTimings, core::ProtoError> result;
  std::vector<std::uint8_t> payload;
  bool end_due = false;  // the chunk made the file whole, and its end is still to run
};

boost::asio::awaitable<transport::IoResult<FrameHead>> read_frame(transport::LinkReader& r,
                                                                  transport::ChunkLayout layout,
                                                                  std::uint64_t limit,
                                                                  std::vector<std::uint8_t>& payload) {
  auto len_read = transport::read_uvarint(r);
  auto len = co_await std::move(len_read);
  if (!len) co_return std::unexpected(std::move(len.error()));
  if (*len > limit) co_return std::unexpected(transport::chunk_too_long_error(layout));
  std::array<std::uint8_t, transport::kCodedChunkFixedLen> fixed{};
  const std::size_t fixed_len = layout == transport::ChunkLayout::Plain
                                    ? transport::kPlainChunkFixedLen
                                    : transport::kCodedChunkFixedLen;
  auto fixed_view = std::span<std::uint8_t>(fixed.data(), fixed_len);
  auto head_read = transport::read_exact(r, fixed_view);
  if (auto ok = co_await std::move(head_read); !ok) co_return std::unexpected(std::move(ok.error()));
  transport::ChunkFrame frame;
  transport::decode_chunk_fixed(layout, fixed_view, frame);
  // Bounded by the manifest's chunk size (checked above); capacity is kept across frames.
  payload.resize(static_cast<std::size_t>(*len));
  auto body_read = transport::read_exact(r, std::span<std::uint8_t>(payload));
  if (auto ok = co_await std::move(body_read); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return FrameHead{frame.index, frame.compressed, frame.value};
}

// The instant the last byte came off a stream, read by the stall watch beside the frame reads
// (the two may run on different threads). Held while the reading side waits for the writing
// side to take a frame: the stall line counts only time spent awaiting or reading a frame.
class ByteClock {
  using Clock = std::chrono::steady_clock;

 public:
  ByteClock() { stamp(); }
  void stamp() {
    last_.store(runtime::now().time_since_epoch().count(), std::memory_order_relaxed);
    held_.store(false, std::memory_order_release);
  }
  void hold() { held_.store(true, std::memory_order_release); }
  bool held() const { return held_.load(std::memory_order_acquire); }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))); }

 private:
  std::atomic<Clock::rep> last_;
  std::atomic<bool> held_{false};
};

// Passes reads through and stamps the clock whenever one brings bytes.
class StampingReader final : public transport::LinkReader {
 public:
  StampingReader(transport::LinkReader& inner, ByteClock& clock) : inner_(inner), clock_(clock) {}
  boost::asio::awaitable<transport::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto reading = inner_.read(buf);
    auto n = co_await std::move(reading);
    if (n && *n > 0) clock_.stamp();
    co_return n;
  }

 private:
  transport::LinkReader& inner_;
  ByteClock& clock_;
};

// The stall watch of one data stream: one timer beside the stream's reading side, and no task
// of its own. It looks at the byte clock whenever the time-out could have passed since the last
// byte (or, while the clock is held, since the look); when it has, the watch writes the stall
// line and stops the reading side. The watch lives on the strand of the coroutine that owns it:
// its looks and stop() never run at once.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  StallWatch(boost::asio::any_io_executor strand, std::shared_ptr<const ByteClock> clock,
             std::chrono::steady_clock::duration idle, std::uint64_t timeout_secs)
      : strand_(std::move(strand)), clock_(std::move(clock)), idle_(idle), timeout_secs_(timeout_secs) {}

  void start(runtime::Task<void> reading) {
    reading_ = std::move(reading);
    arm(clock_->last() + idle_);
  }
  // No look after this one: the reading side is ending for another reason. The wait is only
  // taken off its context's list (every stream of a folder ends here, nearly always long
  // before its look).
  void stop() {
    stopped_ = true;
    wait_.drop();
  }

 private:
  void arm(runtime::Timer::time_point due) {
    wait_ = runtime::DueWait(strand_, due, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->look();
    });
  }
  void look() {
    if (stopped_) return;
    const bool held = clock_->held();
    const auto due = held ? runtime::now() + idle_ : clock_->last() + idle_;
    if (held || runtime::now() < due) return arm(due);
    stopped_ = true;
    if (reading_.is_finished()) return;  // it ended by itself meanwhile: no stall
    runtime::emit("recv", runtime::EventLevel::notice,
                  "[recv] data stream stalled (no frame for " + std::to_string(timeout_secs_) +
                      "s); dropping subflow");
    reading_.abort();
  }

  boost::asio::any_io_executor strand_;
  runtime::DueWait wait_;
  std::shared_ptr<const ByteClock> clock_;
  std::chrono::steady_clock::duration idle_;
  std::uint64_t timeout_secs_;
  runtime::Task<void> reading_;
  bool stopped_ = false;
};

}  // namespace

// --- FailureSlot / DoneSignal ------------------------------------------------------------------

boost::asio::awaitable<void> FailureSlot::store(core::ProtoError failure) {
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  failure_ = std::move(failure);
}

boost::asio::awaitable<std::optional<core::ProtoError>> FailureSlot::get() {
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  co_return failure_;
}

DoneSignal::DoneSignal() : DoneSignal(runtime::watch<bool>(false)) {}

DoneSignal::DoneSignal(std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> pair)
    : tx_(std::move(pair.first)), keep_(std::move(pair.second)) {
  auto [tx, rx] = runtime::channel<std::monostate>(1);
  ended_tx_ = std::move(tx);
  ended_rx_ = std::move(rx);
}

void DoneSignal::set() {
  if (!tx_.borrow()) tx_.send(true);
  ended_rx_.close();
}

bool DoneSignal::is_set() const { return tx_.borrow(); }

runtime::WatchReceiver<bool> DoneSignal::subscribe() const { return tx_.subscribe(); }

boost::asio::awaitable<void> DoneSignal::wait() {
  auto rx = subscribe();
  while (!rx.borrow()) {
    auto changed = rx.changed();
    if (!co_await std::move(changed)) co_return;
  }
}

// --- FileFinish --------------------------------------------------------------------------------

FileFinish::FileFinish(std::function<void()> work)
    : work_(std::move(work)), over_(std::move(runtime::watch<bool>(false).first)) {}

void FileFinish::run_if_first() {
  if (!take()) return;
  struct Over {
    runtime::WatchSender<bool>& over;
    ~Over() { over.send(true); }  // also when the work throws: the receiver's wait ends
  } over{over_};
  work_();
}

boost::asio::awaitable<void> FileFinish::wait_over() {
  auto rx = over_.subscribe();  // before the look, so a run ending in between still wakes the wait
  while (!rx.borrow()) {
    auto changed = rx.changed();
    if (!co_await std::move(changed)) co_return;
  }
}

// --- AckBacklog --------------------------------------------------------------------------------

AckBacklog::AckBacklog() : bell_(std::move(runtime::watch<std::monostate>({}).first)) {}

void AckBacklog::add(std::uint64_t n) { queued_.fetch_add(n, std::memory_order_acq_rel); }

void AckBacklog::settle(std::uint64_t n) {
  if (n > 0 && queued_.fetch_sub(n, std::memory_order_acq_rel) == n) bell_.send({});
}

boost::asio::awaitable<void> AckBacklog::wait_empty() {
  auto rx = bell_.subscribe();  // before the look, so a settle in between still wakes the wait
  while (!empty()) {
    auto changed = rx.changed();
    if (!co_await std::move(changed)) co_return;
  }
}

boost::asio::awaitable<void> AckBacklog::wait_empty_until(std::chrono::steady_clock::time_point deadline) {
  auto rx = bell_.subscribe();  // before the look, as in wait_empty()
  while (!empty()) {
    auto changed = rx.changed_until(deadline);
    if (!co_await std::move(changed)) co_return;
  }
}

// --- the reader --------------------------------------------------------------------------------

namespace {

// The reading side of one data stream: reads frames one after another into buffers handed
// back by the writing side and passes them on in stream order, its reads stamping `clock` for
// the stream's stall watch (which stops this task when the stream falls silent). Ends at the
// end of the stream, on a read error or an over-long frame (quietly), or when the writing side
// went away. The frames already passed on stay with the writing side. A file of one chunk needs
// one frame of a stream (`one_frame`): the reading side then ends after it, rather than waiting
// in a read that only the stream's end or the abort at the file's end would finish, the abort by
// unwinding every frame of the read through an exception.
boost::asio::awaitable<void> read_frames(transport::LinkReaderPtr stream, transport::ChunkLayout layout,
                                         std::uint64_t limit, bool one_frame, std::shared_ptr<ByteClock> clock,
                                         runtime::Sender<ReadFrame> out,
                                         std::shared_ptr<runtime::Receiver<std::vector<std::uint8_t>>> spare) {
  StampingReader stamped(*stream, *clock);
  for (;;) {
    std::vector<std::uint8_t> payload;
    if (auto reused = spare->try_recv()) payload = std::move(*reused);
    auto reading = read_frame(stamped, layout, limit, payload);
    auto head = co_await std::move(reading);
    if (!head) co_return;
    clock->hold();
    auto sending = out.send(ReadFrame{*head, std::move(payload)});
    const bool taken = static_cast<bool>(co_await std::move(sending));
    clock->stamp();
    if (!taken || one_frame) co_return;
  }
}

// One batch of Ack frames on the control stream, under the writer's lock (held by the caller).
// Nothing is written once the file's Done is out: the sender would read these Acks as its next
// file's. False when the write failed.
boost::asio::awaitable<bool> write_ack_batch(ControlWriter& control, std::span<const std::uint8_t> batch,
                                             const AckBacklogPtr& backlog) {
  if (backlog && backlog->ended()) co_return true;
  auto writing = transport::write_all(control.raw(), batch);
  bool ok = static_cast<bool>(co_await std::move(writing));
  if (ok) {
    auto flushing = control.raw().flush();
    ok = static_cast<bool>(co_await std::move(flushing));
  }
  co_return ok;
}

void append_ack_frame(std::vector<std::uint8_t>& batch, const std::string& body) {
  auto frame = transport::encode_ctrl_frame(static_cast<std::uint8_t>(MessageKind::Ack), body_bytes(body));
  if (frame) batch.insert(batch.end(), frame->begin(), frame->end());
}

// The acknowledging side of one data stream, started the first time an Ack cannot go out at
// once (the control writer's lock is held by another task): writes the Ack bodies it is given,
// in order, on the control stream. Whatever has queued up meanwhile goes out under one hold of
// the control writer's lock in one write (the frames stay whole and in order), so a busy
// control stream costs one hand-over of the lock per batch, not per chunk, and the write-out of
// the next chunks never waits for it. Ends when its channel closes and is drained, or when a
// write fails. Every Ack taken from the channel is settled in `backlog` (when there is one) once
// it is written, dropped after the file's Done, or given up with a failed write.
boost::asio::awaitable<void> write_acks(ControlWriterPtr control, runtime::Receiver<std::string> acks,
                                        AckBacklogPtr backlog) {
  auto settle = [&](std::uint64_t n) {
    if (backlog) backlog->settle(n);
  };
  std::vector<std::uint8_t> batch;
  for (;;) {
    auto receiving = acks.recv();
    auto first = co_await std::move(receiving);
    if (!first) co_return;
    batch.clear();
    std::uint64_t taken = 0;
    for (std::optional<std::string> body = std::move(first); body;) {
      ++taken;
      append_ack_frame(batch, *body);
      auto more = acks.try_recv();
      body = more ? std::optional<std::string>(std::move(*more)) : std::nullopt;
    }
    auto locking = control->mutex().lock();
    auto guard = co_await std::move(locking);
    auto writing = write_ack_batch(*control, batch, backlog);
    const bool ok = co_await std::move(writing);
    settle(taken);
    if (!ok) {
      acks.close();  // the reader learns of it at its next Ack
      while (acks.try_recv()) settle(1);
      co_return;
    }
  }
}

// The Acks of one data stream. While the control writer's lock is free and no Ack of the stream
// waits, an Ack goes out from the reader itself, at once: a stream of a small file (one chunk,
// one Ack) then costs no task and no hand-over to one. The first Ack that finds the lock held
// starts the stream's acknowledging task (write_acks), and every later Ack of the stream goes
// through it: the stream's Acks stay in order, and the write-out never waits for another
// task's hold of the lock.
class StreamAcks {
 public:
  StreamAcks(boost::asio::any_io_executor ex, ControlWriterPtr control, AckBacklogPtr backlog)
      : ex_(std::move(ex)), control_(std::move(control)), backlog_(std::move(backlog)) {}
  StreamAcks(const StreamAcks&) = delete;
  StreamAcks& operator=(const StreamAcks&) = delete;
  ~StreamAcks() { task_.abort(); }

  // False once an Ack write failed (this one's or an earlier one's): the reader stops. The Ack
  // is settled in the backlog here unless it went to the task, which settles it.
  boost::asio::awaitable<bool> send(std::string body) {
    if (!failed_ && !tx_) {
      if (auto guard = control_->mutex().try_lock()) {
        struct SettleOnExit {  // also when the reader is aborted in the write
          StreamAcks& acks;
          ~SettleOnExit() { acks.settle(); }
        } settle_on_exit{*this};
        batch_.clear();
        append_ack_frame(batch_, body);
        auto writing = write_ack_batch(*control_, batch_, backlog_);
        failed_ = !co_await std::move(writing);
        co_return !failed_;
      }
      auto [tx, rx] = runtime::unbounded_channel<std::string>();
      tx_.emplace(std::move(tx));
      task_ = runtime::spawn(ex_, write_acks(control_, std::move(rx), backlog_));
    }
    if (!failed_ && !tx_->try_send(std::move(body))) failed_ = true;  // a write of the task failed
    if (failed_) settle();
    co_return !failed_;
  }

  // The Acks already queued go out before this returns (the file's Done comes after them).
  boost::asio::awaitable<void> drain() {
    if (!tx_) co_return;
    tx_.reset();
    auto joining = task_.join();
    (void)co_await std::move(joining);
  }

 private:
  boost::asio::any_io_executor ex_;
  ControlWriterPtr control_;
  AckBacklogPtr backlog_;
  void settle() {
    if (backlog_) backlog_->settle(1);
  }

  std::vector<std::uint8_t> batch_;
  std::optional<runtime::Sender<std::string>> tx_;
  runtime::Task<void> task_;
  bool failed_ = false;
};

// Ends the helper tasks of a stream when its reader leaves, however it leaves.
struct StopTask {
  runtime::Task<void>& task;
  ~StopTask() { task.abort(); }
};

}  // namespace

boost::asio::awaitable<void> read_chunk_stream(ChunkReaderInputs in) {
  const std::uint64_t timeout_secs = chunk_timeout();
  const auto timeout = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_secs, 1ull << 32)));
  const std::uint64_t limit = static_cast<std::uint64_t>(std::max<std::int64_t>(in.manifest.chunk_size, 0));
  const auto layout = in.codec == ChunkCodec::none ? transport::ChunkLayout::Plain
                                                   : transport::ChunkLayout::Coded;
  const std::int64_t chunk_count = in.manifest.chunk_count;
  // Shared with the running job, so that a job outliving this reader never touches freed
  // memory; its capacity serves every compressed chunk of the stream.
  auto scratch = std::make_shared<ChunkScratch>();
  TransferProgress& progress = *in.progress;

  // The stream is read ahead by a task of its own; written-out frames' buffers go back to it.
  auto [frames_tx, frames] = runtime::channel<ReadFrame>(kReadAhead);
  auto [spare_tx, spare_rx] = runtime::unbounded_channel<std::vector<std::uint8_t>>();
  auto spare = std::make_shared<runtime::Receiver<std::vector<std::uint8_t>>>(std::move(spare_rx));
  // The reading side runs on this task's strand: this task spends its time waiting for the
  // write-out job, and a frame handed over between the two then runs on the thread that read
  // it, where a strand of its own would wake another thread for every frame. The acknowledging
  // task, when there is one, runs beside this task.
  const auto strand = co_await boost::asio::this_coro::executor;
  auto ex = runtime::unstranded(strand);
  // The reading side's stall watch runs on this task's strand, beside it; it ends with this
  // task, however it ends (the watch is this task's alone: its timer goes with it).
  auto clock = std::make_shared<ByteClock>();
  auto watch = std::make_shared<StallWatch>(strand, clock, timeout, timeout_secs);
  auto reader = runtime::spawn(strand, read_frames(std::move(in.stream), layout, limit, chunk_count == 1, clock,
                                                    std::move(frames_tx), spare));
  StopTask stop_reading{reader};
  watch->start(reader);
  StreamAcks acks(ex, in.control, in.acks);

  auto report = [&](core::ProtoError failure) -> boost::asio::awaitable<void> {
    auto storing = in.failure->store(std::move(failure));
    co_await std::move(storing);
    in.done->set();
  };

  // Closed once the file is over: no frame is taken after that (a late copy of a chunk would
  // be written into a file already in place).
  // Nothing is ever sent on it: closed is the one state it tells.
  auto stopped = [&in] { return in.stop && in.stop->is_closed(); };
  for (;;) {
    if (stopped()) break;
    std::optional<ReadFrame> next;
    if (auto ready = frames.try_recv()) {
      next = std::move(*ready);  // read ahead: no wait to set up
    } else if (in.stop && ready.error() == runtime::TryRecvError::empty) {
      auto waiting = runtime::select(runtime::on_recv(frames), runtime::on_recv(*in.stop));
      auto woken = co_await std::move(waiting);
      if (woken.index() == 1 || stopped()) break;
      next = std::get<0>(std::move(woken));
    } else {
      auto receiving = frames.recv();
      next = co_await std::move(receiving);
    }
    if (!next) break;  // the reading side ended (its stall line, if any, is written)
    const FrameHead head = next->head;
    const auto signed_index = static_cast<std::int64_t>(head.index);
    if (signed_index < 0 || signed_index >= chunk_count) {
      auto r = report({"bad_frame", "invalid frame index=" + std::to_string(signed_index)});
      co_await std::move(r);
      break;
    }

    // Counted before the chunk can mark the journal: a file seen complete has every Ack of it
    // counted, and none still to come from a reader that has not reached its Ack yet.
    if (in.acks) in.acks->add(1);
    auto owe_none = [&] {
      if (in.acks) in.acks->settle(1);
    };
    std::uint64_t high_water = 0;
    if (!claim_chunk(*in.in_flight, *in.journal, head.index)) {
      high_water = journal_marked_count(*in.journal);
    } else {
      const auto csize = static_cast<std::uint64_t>(in.manifest.chunk_size);
      const std::uint64_t expected_len =
          signed_index == chunk_count - 1
              ? static_cast<std::uint64_t>(in.manifest.size) - head.index * csize
              : csize;
      ChunkJob job;
      job.payload = next->payload;  // the heap block moves into the job below, unmoved in memory
      job.file = in.file;
      job.journal = in.journal;
      job.expected_len = expected_len;
      job.index = head.index;
      job.cv_layer = in.cv_layer;
      job.cv_table = in.cv_table;
      job.chunk_size = csize;
      job.frame_hash = head.hash;
      job.compressed = head.compressed;
      job.codec = in.codec;
      job.scratch = scratch.get();
      std::expected<ChunkTimings, core::ProtoError> result;
      std::optional<core::ProtoError> abnormal;
      try {
        // The job owns the payload while it runs (it may outlive this reader) and hands the
        // buffer back with its result.
        // The chunk that completes the file also ends it, in the same job.
        // A short write-out whose end is not short (a small file on a disk: the end forces it
        // there) hands only the end to the pool.
        const bool end_apart = in.short_commit && !in.short_finish;
        auto commit = [job, scratch, finish = in.finish, end_apart, buf = std::move(next->payload)]() mutable {
          auto r = commit_chunk(job);
          const bool ends = r && finish && journal_complete(*job.journal);
          if (ends && !end_apart) finish->run_if_first();
          return CommitRun{std::move(r), std::move(buf), ends && end_apart};
        };
        auto running = runtime::run_short(in.short_commit, std::move(commit));
        auto run = co_await std::move(running);
        result = std::move(run.result);
        next->payload = std::move(run.payload);
        if (run.end_due) {
          auto ending = runtime::run_blocking([finish = in.finish] { finish->run_if_first(); });
          co_await std::move(ending);
        }
      } catch (const std::exception& e) {
        abnormal = core::ProtoError{"io_error", std::string("io task failed: ") + e.what()};
      }
      release_chunk(*in.in_flight, head.index);
      if (abnormal || !result) owe_none();
      if (abnormal) {
        auto r = report(std::move(*abnormal));
        co_await std::move(r);
        break;
      }
      if (!result) {
        auto r = report(std::move(result.error()));
        co_await std::move(r);
        break;
      }
      constexpr auto relaxed = std::memory_order_relaxed;
      progress.verify_ns.fetch_add(result->verify_ns, relaxed);
      progress.write_ns.fetch_add(result->write_ns, relaxed);
      progress.write_bytes.fetch_add(expected_len, relaxed);
      progress_add_chunk(progress, expected_len);
      high_water = journal_marked_count(*in.journal);
      if (journal_complete(*in.journal)) in.done->set();
      if (in.stop_after >= 1 && high_water >= static_cast<std::uint64_t>(in.stop_after)) {
        owe_none();
        auto r = report({"test_interrupt", "simulated interruption"});
        co_await std::move(r);
        break;
      }
    }
    // The buffer goes back to the reading side for a later frame.
    if (next->payload.capacity() > 0) (void)spare_tx.try_send(std::move(next->payload));

    Ack ack;
    ack.index = signed_index;
    ack.high_water = static_cast<std::int64_t>(std::min<std::uint64_t>(high_water, INT64_MAX));
    if (auto rate = progress_sample_write_rate(progress)) {
      ack.dw_bps = static_cast<std::int64_t>(std::min<std::uint64_t>(*rate, INT64_MAX));
    }
    auto acking = acks.send(write_ack(ack));
    if (!co_await std::move(acking)) {  // an Ack write failed
      break;
    }
  }
  // Whatever ended the write-out, the reading side ends with it and lets go of the stream; the
  // Acks already queued still go out before the reader ends (the file's Done comes after them).
  watch->stop();  // a reader deaf to the abort is no stall while it is joined
  reader.abort();
  auto joining = reader.join();
  (void)co_await std::move(joining);
  auto draining = acks.drain();
  co_await std::move(draining);
}

runtime::Task<void> spawn_chunk_stream_reader(boost::asio::any_io_executor ex, ChunkReaderInputs in) {
  // Off the caller's strand: the readers of a file must run side by side, not one at a time
  // on the file receiver's strand. A file of one chunk has nothing to run side by side (a
  // second stream could only bring a copy of the same chunk): its reader stays on the caller's
  // strand, so that a small file's hand-overs between its reader and its receiver wake no
  // other thread.
  if (in.manifest.chunk_count > 1) ex = runtime::unstranded(std::move(ex));
  return runtime::spawn(std::move(ex), read_chunk_stream(std::move(in)));
}

}  // namespace nilvo::agent
