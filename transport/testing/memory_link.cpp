/*
 * Simulates a peer link inside one process, with delay, rate limit, loss and reordering. Two link
 * objects share one state block and act as side 0 and side 1; whatever a side opens or sends lands
 * in a queue of side 1 - s. Bytes and datagrams are stamped with a due time when sent, and the
 * reading side waits until that time. Closing either side closes both: it ends the accept queues,
 * the datagram inboxes and the waits in closed(), while streams already handed out keep their own
 * pipes.
 */
#include "transport/testing/memory_link.hpp"

#include "runtime/timer.hpp"
#include "runtime/watch.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>

namespace nilvo::transport::testing {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

std::string closed_text() { return "link closed"; }
constexpr const char* kResetText = "stream reset by peer";

// One direction of a link: the due time of what is sent on it, and its random draws.
class Direction {
 public:
  // The seed fixes the sequence of draws, so the same sends in the same order lose and delay the
  // same datagrams.
  explicit Direction(const LinkShape& shape) : shape_(shape), rng_(shape.seed) {}

  // When `n` bytes sent now reach the other side: after the bytes sent before them have left at
  // the capped rate, plus the delay.
  Clock::time_point due(std::size_t n) {
    std::lock_guard lock(mutex_);
    return due_locked(n);
  }

  // A datagram's due time, or nullopt when the shape loses it.
  std::optional<Clock::time_point> datagram_due(std::size_t n) {
    std::lock_guard lock(mutex_);
    // No number is drawn when loss is 0, so the reorder draws do not shift. A lost datagram
    // returns before due_locked and takes up no time on the link.
    if (shape_.loss > 0 && draw() < shape_.loss) {
      ++lost_;
      return std::nullopt;
    }
    auto at = due_locked(n);
    // Only this datagram is held back; free_at_ stays as it was, so later ones can overtake it.
    if (shape_.reorder > 0 && draw() < shape_.reorder) at += shape_.reorder_by;
    return at;
  }

  std::uint64_t lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
  }

 private:
  double draw() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  // The caller holds mutex_. At 1000 bytes/s with 50 ms delay, two 500-byte sends at time 0 leave
  // at 500 and 1000 ms and are due at 550 and 1050 ms.
  Clock::time_point due_locked(std::size_t n) {
    const auto now = Clock::now();
    // Taking the later of the two means an idle spell earns no credit for a faster burst
    // afterwards.
    auto start = std::max(now, free_at_);
    if (shape_.rate_bytes_per_sec > 0) {
      start += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(n) / shape_.rate_bytes_per_sec));
    }
    // Stored without the delay: time in flight does not occupy the link, so the next send may
    // start leaving meanwhile.
    free_at_ = start;
    return start + shape_.delay;
  }

  mutable std::mutex mutex_;
  LinkShape shape_;
  std::mt19937_64 rng_;
  Clock::time_point free_at_{};
  std::uint64_t lost_ = 0;
};
using DirectionPtr = std::shared_ptr<Direction>;

// What a reader of a failed stream or link does with the failure.
struct FailureMode {
  bool throws = false;
};

// With throws set this does not return, so callers can wrap the result in their error value and
// serve both modes.
std::string fail_or_throw(const FailureMode& mode, std::string text) {
  if (mode.throws) throw std::runtime_error(text);
  return text;
}

// One write as it travels: its bytes and when the reader may have them.
struct Piece {
  Bytes bytes;
  // The default is the clock's epoch, which lies in the past, so an unshaped piece is readable at
  // once.
  Clock::time_point due{};
};

// Shared by the two ends of one pipe.
struct PipeState {
  // Atomic because writer and reader may run on different threads.
  std::atomic<bool> reset{false};
};

// The sending end of a pipe. It owns the pipe's sender, and giving that up is what ends the
// stream; an empty tx_ therefore means finished, shut down or reset.
class PipeWriter final : public LinkWriter {
 public:
  PipeWriter(runtime::Sender<Piece> tx, std::shared_ptr<PipeState> state, DirectionPtr direction,
             std::uint64_t unsent)
      : tx_(std::move(tx)), state_(std::move(state)), direction_(std::move(direction)), unsent_(unsent) {}

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    if (!tx_) co_return std::unexpected(IoError::other("stream finished"));
    if (buf.empty()) co_return 0;  // an empty piece would read as the end of the stream
    // The whole buffer travels as one piece. Its due time is fixed before send can wait for room
    // in the queue, so time spent waiting there counts towards the delay.
    Piece piece{Bytes(buf.begin(), buf.end()), direction_ ? direction_->due(buf.size()) : Clock::time_point{}};
    auto sent = co_await tx_->send(std::move(piece));
    if (!sent) co_return std::unexpected(IoError::other(kResetText));
    co_return buf.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await finish(); }
  asio::awaitable<IoResult<void>> finish() override {
    tx_.reset();  // the last sender: the reader sees the end after the buffered bytes
    co_return IoResult<void>{};
  }
  std::uint64_t connection_unsent_bytes() const override { return unsent_; }

  void reset() {
    // The flag must be set before the sender goes: a reader woken by the end of the channel checks
    // it to tell a reset from a normal end.
    state_->reset.store(true);
    tx_.reset();
  }

 private:
  std::optional<runtime::Sender<Piece>> tx_;
  std::shared_ptr<PipeState> state_;
  DirectionPtr direction_;
  std::uint64_t unsent_;
};

// The receiving end of a pipe. It holds one piece at a time and hands it out over as many reads as
// the buffers need; a result of 0 for a non-empty buffer means the end of the stream.
class PipeReader final : public LinkReader {
 public:
  PipeReader(runtime::Receiver<Piece> rx, std::shared_ptr<PipeState> state, FailureMode mode,
             std::size_t piece_limit = 0, std::optional<runtime::Sender<Piece>> keep_open = std::nullopt)
      : rx_(std::move(rx)),
        state_(std::move(state)),
        mode_(mode),
        piece_limit_(piece_limit),
        keep_open_(std::move(keep_open)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    // True at the start as well (0 == 0), so a new piece is fetched only once the last one is used
    // up.
    if (offset_ == pending_.bytes.size()) {
      auto next = co_await rx_.recv();
      if (!next) {
        // Reached only when the channel has ended, so pieces queued before a reset are still
        // delivered first.
        if (state_->reset.load()) co_return std::unexpected(IoError::other(fail_or_throw(mode_, kResetText)));
        co_return 0;
      }
      pending_ = std::move(*next);
      offset_ = 0;
      if (const auto now = Clock::now(); pending_.due > now) co_await runtime::sleep_for(pending_.due - now);
    }
    std::size_t n = std::min(buf.size(), pending_.bytes.size() - offset_);
    // Forces short reads: 10 bytes with a limit of 4 arrive as 4, 4 and 2, given a large enough
    // buffer.
    if (piece_limit_ != 0) n = std::min(n, piece_limit_);
    std::memcpy(buf.data(), pending_.bytes.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  runtime::Receiver<Piece> rx_;
  std::shared_ptr<PipeState> state_;
  FailureMode mode_;
  std::size_t piece_limit_;
  std::optional<runtime::Sender<Piece>> keep_open_;  // a source that never ends
  Piece pending_;
  std::size_t offset_ = 0;
};

// Copies every write into a shared record that others can read at the same time. Finishing or
// shutting down changes nothing, so later writes are recorded too.
class RecordingWriter final : public LinkWriter {
 public:
  explicit RecordingWriter(std::shared_ptr<MemoryRecord> record) : record_(std::move(record)) {}
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    record_->append(buf);
    co_return buf.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> finish() override { co_return IoResult<void>{}; }

 private:
  std::shared_ptr<MemoryRecord> record_;
};

// A pipe whose writer side shapes through `direction` (none: unshaped).
std::pair<LinkWriterPtr, LinkReaderPtr> shaped_pipe(std::size_t depth, DirectionPtr direction,
                                                    std::uint64_t unsent, FailureMode reader_mode) {
  auto [tx, rx] = runtime::channel<Piece>(depth);
  // One state for both ends, so the writer's reset reaches the reader.
  auto state = std::make_shared<PipeState>();
  return {std::make_unique<PipeWriter>(std::move(tx), state, std::move(direction), unsent),
          std::make_unique<PipeReader>(std::move(rx), state, reader_mode)};
}

// The datagrams on their way to one side, by due time.
class DatagramInbox {
 public:
  DatagramInbox() {
    // The channel carries no data, only the news that items_ or closed_ has changed.
    auto [tx, rx] = runtime::unbounded_channel<std::monostate>();
    wake_tx_ = std::move(tx);
    wake_rx_ = std::move(rx);
  }

  void put(Clock::time_point due, Bytes datagram) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      // A multimap keeps equal due times in the order they were put.
      items_.emplace(due, std::move(datagram));
    }
    (void)wake_tx_.try_send(std::monostate{});
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      // Datagrams still on their way are dropped; a later take_due reports the close.
      items_.clear();
    }
    (void)wake_tx_.try_send(std::monostate{});
  }

  // Returns every datagram due by now as one batch, never an empty one, or waits for the next. The
  // lock is released before each wait, so put and close can get in.
  asio::awaitable<std::expected<std::vector<Bytes>, std::string>> take_due() {
    for (;;) {
      std::optional<Clock::time_point> next;
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return std::unexpected(closed_text());
        std::vector<Bytes> batch;
        const auto now = Clock::now();
        while (!items_.empty() && items_.begin()->first <= now) {
          batch.push_back(std::move(items_.begin()->second));
          items_.erase(items_.begin());
        }
        if (!batch.empty()) co_return batch;
        if (!items_.empty()) next = items_.begin()->first;
      }
      // The wait ends at the earliest due time or at a wake-up, whichever is first. A put between
      // the unlock and this wait is not missed, because its message stays in the channel.
      if (next) {
        (void)co_await wake_rx_.ready_until(*next);
      } else {
        co_await wake_rx_.ready();
      }
      // Spare wake-ups are drained before the queue is looked at again. None hides a datagram,
      // since put inserts first and signals afterwards.
      while (wake_rx_.try_recv()) {
      }
    }
  }

 private:
  std::mutex mutex_;
  std::multimap<Clock::time_point, Bytes> items_;
  bool closed_ = false;
  runtime::Sender<std::monostate> wake_tx_;
  runtime::Receiver<std::monostate> wake_rx_;
};

}  // namespace

std::pair<LinkWriterPtr, LinkReaderPtr> memory_pipe(std::size_t depth) {
  return shaped_pipe(depth, nullptr, 0, FailureMode{});
}

void reset_memory_writer(LinkWriter& writer) {
  // Any other kind of writer is left untouched.
  if (auto* pipe = dynamic_cast<PipeWriter*>(&writer)) pipe->reset();
}

LinkReaderPtr memory_source(std::vector<std::uint8_t> bytes, bool end_after, std::size_t piece) {
  auto [tx, rx] = runtime::unbounded_channel<Piece>();
  // An empty piece would read as the end of the stream, even for a source meant to stay open.
  if (!bytes.empty()) (void)tx.try_send(Piece{std::move(bytes), {}});
  std::optional<runtime::Sender<Piece>> keep;
  // Handing the sender to the reader keeps the channel open, so reads wait once the bytes are used
  // up. Otherwise the sender dies with this function and the reader sees the end after the bytes.
  if (!end_after) keep = std::move(tx);
  return std::make_unique<PipeReader>(std::move(rx), std::make_shared<PipeState>(), FailureMode{}, piece,
                                      std::move(keep));
}

// Returns a copy, so the caller can inspect it while writes go on.
std::vector<std::uint8_t> MemoryRecord::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void MemoryRecord::append(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  bytes_.insert(bytes_.end(), data.begin(), data.end());
}

LinkWriterPtr memory_recorder(std::shared_ptr<MemoryRecord> record) {
  return std::make_unique<RecordingWriter>(std::move(record));
}

namespace detail {

// What both sides share: each side's accept queues and datagram inbox (fed by the other side),
// each direction's shape, and the close.
struct MemoryLinkShared {
  MemoryLinkShared(const MemoryLinkOptions& first, const MemoryLinkOptions& second) {
    const MemoryLinkOptions* opts[2] = {&first, &second};
    for (int s = 0; s < 2; ++s) {
      auto [btx, brx] = runtime::unbounded_channel<BiStream>();
      bi_tx[s] = std::move(btx);
      bi_rx[s] = std::move(brx);
      auto [utx, urx] = runtime::unbounded_channel<LinkReaderPtr>();
      uni_tx[s] = std::move(utx);
      uni_rx[s] = std::move(urx);
      // One Direction serves all streams and datagrams a side sends, so together they share its
      // rate limit.
      sends[s] = std::make_shared<Direction>(opts[s]->shape);
      unsent[s] = opts[s]->unsent_bytes;
      mode[s] = FailureMode{opts[s]->throw_failures};
    }
  }

  // A stream from side `from` to the other side: the writer is `from`'s, the reader the peer's.
  std::pair<LinkWriterPtr, LinkReaderPtr> pipe_from(int from) {
    // Shape and unsent count come from the sending side, the failure mode from the side that
    // reads.
    return shaped_pipe(kMemoryPipeDepth, sends[from], unsent[from], mode[1 - from]);
  }

  // Guards closed and the senders in bi_tx and uni_tx; each inbox has a lock of its own.
  std::mutex mutex;
  bool closed = false;
  // Optional so that close can drop the sender, which ends the peer queue's recv.
  std::optional<runtime::Sender<BiStream>> bi_tx[2];  // into side s's accept_bi
  runtime::Receiver<BiStream> bi_rx[2];
  std::optional<runtime::Sender<LinkReaderPtr>> uni_tx[2];
  runtime::Receiver<LinkReaderPtr> uni_rx[2];
  DirectionPtr sends[2];      // what side s sends
  std::uint64_t unsent[2]{};  // what side s's writers report unsent
  FailureMode mode[2];        // how side s's accepts and reads fail
  DatagramInbox inbox[2];     // datagrams on their way to side s
  runtime::WatchSender<bool> closed_tx = runtime::watch<bool>(false).first;
  // Has to be declared after closed_tx, from which it is initialised.
  runtime::WatchReceiver<bool> closed_rx = closed_tx.subscribe();

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
  // Closes both sides once; later calls do nothing.
  void close() {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      for (int s = 0; s < 2; ++s) {
        bi_tx[s].reset();
        uni_tx[s].reset();
      }
      closed_tx.send(true);
    }
    // Done after the mutex is released, so it is never held together with an inbox lock. The early
    // return above means only the first caller gets here.
    for (auto& i : inbox) i.close();
  }
};

}  // namespace detail

MemoryLink::MemoryLink(std::shared_ptr<detail::MemoryLinkShared> shared, int side, MemoryLinkOptions options)
    : shared_(std::move(shared)), side_(side), options_(std::move(options)) {}

// Dropping a link does not close it: the shared state lives on with the other side, which notices
// nothing.
MemoryLink::~MemoryLink() = default;

// Builds two pipes, one each way. The opener keeps the writer of its own and the reader of the
// peer's; the two other ends go into the peer's accept queue.
asio::awaitable<LinkResult<BiStream>> MemoryLink::open_bi() {
  auto [out_w, out_r] = shared_->pipe_from(side_);
  auto [in_w, in_r] = shared_->pipe_from(1 - side_);
  {
    // Held over both the check and try_send, so a close cannot slip in between and strand the
    // stream. Nothing suspends while it is held.
    std::lock_guard lock(shared_->mutex);
    auto& tx = shared_->bi_tx[1 - side_];
    if (shared_->closed || !tx || !tx->try_send(BiStream{std::move(in_w), std::move(out_r)})) {
      co_return std::unexpected(closed_text());
    }
  }
  co_return BiStream{std::move(out_w), std::move(in_r)};
}

asio::awaitable<LinkResult<BiStream>> MemoryLink::accept_bi() {
  const auto& mode = shared_->mode[side_];
  if (shared_->is_closed()) co_return std::unexpected(fail_or_throw(mode, closed_text()));
  auto next = co_await shared_->bi_rx[side_].recv();
  // Checked again after the wait: a stream queued before the close is discarded, not returned.
  if (!next || shared_->is_closed()) co_return std::unexpected(fail_or_throw(mode, closed_text()));
  co_return std::move(*next);
}

asio::awaitable<LinkResult<LinkWriterPtr>> MemoryLink::open_uni() {
  auto [w, r] = shared_->pipe_from(side_);
  {
    std::lock_guard lock(shared_->mutex);
    auto& tx = shared_->uni_tx[1 - side_];
    // If this fails, both ends of the new pipe are dropped on return.
    if (shared_->closed || !tx || !tx->try_send(std::move(r))) co_return std::unexpected(closed_text());
  }
  co_return std::move(w);
}

asio::awaitable<LinkResult<LinkReaderPtr>> MemoryLink::accept_uni() {
  const auto& mode = shared_->mode[side_];
  if (shared_->is_closed()) co_return std::unexpected(fail_or_throw(mode, closed_text()));
  auto next = co_await shared_->uni_rx[side_].recv();
  if (!next || shared_->is_closed()) co_return std::unexpected(fail_or_throw(mode, closed_text()));
  co_return std::move(*next);
}

asio::awaitable<void> MemoryLink::closed() {
  // Each waiter watches through its own copy. The value is tested before waiting, so a link that
  // is already closed returns at once.
  auto rx = shared_->closed_rx;
  while (!rx.borrow()) {
    if (!co_await rx.changed()) co_return;
  }
}

// Each call is recorded, even on a closed link, and only on this side. The peer learns that the
// link closed, but not the code or reason.
void MemoryLink::close(std::uint32_t code, std::span<const std::uint8_t> reason) {
  {
    std::lock_guard lock(mutex_);
    closes_.push_back(Close{code, std::string(reason.begin(), reason.end())});
  }
  shared_->close();
}

std::optional<std::string> MemoryLink::peer_fingerprint() const { return options_.peer_fingerprint; }

// The material is taken from the options, so two sides get matching codes only if both were given
// the same bytes.
LinkResult<SasMaterial> MemoryLink::sas_keying_material() const {
  if (!options_.sas_material) return std::unexpected(std::string("export keying material failed"));
  return *options_.sas_material;
}

std::vector<SubflowEntry> MemoryLink::subflow_list() const { return options_.subflows; }

std::size_t MemoryLink::lane_count() const { return options_.lanes; }

// Starts nothing; it keeps the latest count for background_tasks to report.
void MemoryLink::start_background_tasks(std::size_t count) {
  std::lock_guard lock(mutex_);
  background_ = count;
}

asio::awaitable<LinkResult<SlottedBiStream>> MemoryLink::open_bi_inner() {
  auto bi = co_await open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  co_return SlottedBiStream{std::move(bi->writer), std::move(bi->reader), 0};
}

// The slot is only passed back in the result: it is not compared with lane_count and does not
// affect the stream's timing.
asio::awaitable<LinkResult<SlottedBiStream>> MemoryLink::open_bi_on(std::size_t slot) {
  auto bi = co_await open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  co_return SlottedBiStream{std::move(bi->writer), std::move(bi->reader), slot};
}

asio::awaitable<std::expected<void, std::string>> MemoryLink::send_datagram(std::span<const std::uint8_t> datagram) {
  if (shared_->is_closed()) co_return std::unexpected(closed_text());
  // Refused before datagram_due, so an oversized datagram uses up neither a random draw nor link
  // time.
  if (datagram.size() > options_.max_datagram) co_return std::unexpected(std::string("datagram too large"));
  // A lost datagram gives no due time, yet the call still succeeds, as the sender of a real
  // datagram would not learn of the loss either.
  if (auto due = shared_->sends[side_]->datagram_due(datagram.size())) {
    shared_->inbox[1 - side_].put(*due, Bytes(datagram.begin(), datagram.end()));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, std::string>> MemoryLink::read_datagrams() {
  co_return co_await shared_->inbox[side_].take_due();
}

std::vector<MemoryLink::Close> MemoryLink::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

std::size_t MemoryLink::background_tasks() const {
  std::lock_guard lock(mutex_);
  return background_;
}

// True on both sides as soon as either has closed.
bool MemoryLink::is_closed() const { return shared_->is_closed(); }

// Counts losses among the datagrams this side sent, not those it was due to receive.
std::uint64_t MemoryLink::datagrams_lost() const { return shared_->sends[side_]->lost(); }

std::pair<MemoryLinkPtr, MemoryLinkPtr> memory_link_pair(MemoryLinkOptions first, MemoryLinkOptions second) {
  // The shared state reads both options before they are moved into the links. It holds no pointer
  // back to the links, so no ownership cycle arises.
  auto shared = std::make_shared<detail::MemoryLinkShared>(first, second);
  return {std::make_shared<MemoryLink>(shared, 0, std::move(first)),
          std::make_shared<MemoryLink>(shared, 1, std::move(second))};
}

}  // namespace nilvo::transport::testing
