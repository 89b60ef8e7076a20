#include "agent/fec/fec_receive.hpp"

#include "core/blake3_tree.hpp"
#include "core/crypto.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "transport/quic/connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

namespace nilvo::agent {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ns_between(Clock::time_point a, Clock::time_point b) {
  return b > a ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) : 0;
}

core::ProtoError proto(std::string code, std::string message) { return core::ProtoError{std::move(code), std::move(message)}; }

// A failed write is made good by the sender's window or the next tick.
asio::awaitable<void> write_frame(const ControlWriterPtr& control, transport::MessageKind kind, std::string body) {
  if (!control) co_return;
  auto r = co_await control->write(kind, std::string_view(body));
  (void)r;
}

// A batch of datagrams as the connection had them at one wake-up, or the read's failure.
using DatagramRead = std::expected<std::vector<std::vector<std::uint8_t>>, std::string>;
inline constexpr std::size_t kDatagramBatch = 64;
inline constexpr std::size_t kDatagramQueue = 16;  // batches

// Reads datagrams into the lane's queue, a batch per item (one hand-over between the reader and
// the lane per batch, not per datagram); a read error is the last item. While the queue is full
// (the lane is writing a chunk) datagrams wait in the connection's receive buffer.
asio::awaitable<void> datagram_reader(std::function<asio::awaitable<DatagramRead>()> read,
                                      runtime::Sender<DatagramRead> tx) {
  for (;;) {
    auto d = co_await read();
    const bool end = !d;
    auto sent = co_await tx.send(std::move(d));
    if (end || !sent) co_return;
  }
}

}  // namespace

std::expected<ChunkTimings, core::ProtoError> fec_write_chunk(std::span<const std::uint8_t> bytes,
                                                               PartialWriter& file, ResumeJournal& journal,
                                                               std::uint64_t index, std::uint64_t chunk_size,
                                                               const ChunkValues& cv_layer, CvTable* cv_table) {
  const std::string idx = std::to_string(index);
  const auto t0 = runtime::now();
  if (!bytes.empty()) {
    if (auto ok = write_all_at(file, bytes, index * chunk_size); !ok) {
      return std::unexpected(proto("io_error", "write chunk " + idx + ": " + ok.error().text));
    }
  }
  const auto t1 = runtime::now();
  if (cv_table || cv_layer) {
    auto cv = core::subtree_cv(bytes, index * chunk_size);
    // With the sender's chunk values at hand the decoded chunk is checked before it is marked.
    if (cv_layer && (index >= cv_layer->size() || !cv || !core::constant_time_equal(*cv, (*cv_layer)[index]))) {
      return std::unexpected(proto("hash_mismatch", "chunk " + idx + " hash mismatch"));
    }
    if (cv && cv_table && index < cv_table->entries.size()) {
      std::lock_guard lock(cv_table->mutex);
      cv_table->entries[index] = *cv;
    }
  }
  const auto t2 = runtime::now();
  if (auto ok = journal_mark(journal, static_cast<std::int64_t>(index)); !ok) {
    return std::unexpected(proto("io_error", "journal mark " + idx + ": " + ok.error().text));
  }
  const auto t3 = runtime::now();
  return ChunkTimings{ns_between(t1, t2), ns_between(t0, t1) + ns_between(t2, t3)};
}

asio::awaitable<bool> fec_receive(FecReceiveInputs in) {
  const auto chunk_count = static_cast<std::uint64_t>(std::max<std::int64_t>(in.manifest.chunk_count, 0));
  const auto chunk_size = static_cast<std::uint64_t>(std::max<std::int64_t>(in.manifest.chunk_size, 0));
  FecDecoderTable table(in.nonce, static_cast<std::uint64_t>(std::max<std::int64_t>(in.manifest.size, 0)), chunk_size,
                        chunk_count);
  auto is_marked = [&in](std::uint64_t i) { return bitmap_is_marked(*in.journal, static_cast<std::int64_t>(i)); };
  if (!in.read_datagrams) {
    auto conn = in.connection;
    in.read_datagrams = [conn]() -> asio::awaitable<DatagramRead> { co_return co_await conn->read_datagrams(kDatagramBatch); };
  }
  auto [datagram_tx, datagram_rx] = runtime::channel<DatagramRead>(kDatagramQueue);
  auto reader_work = datagram_reader(in.read_datagrams, std::move(datagram_tx));
  auto reader = runtime::spawn(co_await asio::this_coro::executor, std::move(reader_work));
  struct AbortReader {
    runtime::Task<void>& task;
    ~AbortReader() { task.abort(); }
  } abort_reader{reader};
  std::optional<core::ProtoError> failure;
  auto last_datagram = runtime::now();
  // Datagrams not of this file that came after the first request and since the last datagram
  // of the file (kFecForeignWait).
  bool asked = false;
  std::uint64_t foreign = 0;
  const auto foreign_wait =
      std::min<std::chrono::steady_clock::duration>(kFecForeignWait, std::chrono::seconds(in.timeout_secs));
  auto next_tick = runtime::now() + kFecTick;
  std::vector<std::vector<std::uint8_t>> batch;  // the datagrams of the last batch read
  std::size_t batch_at = 0;                      // the next of them to take

  while (!failure) {
    if (journal_complete(*in.journal)) {
      if (in.done) in.done->set();
      co_return false;
    }
    if (in.pause_requested && in.pause_requested()) co_return true;
    // The datagrams of the batch at hand go first, then queued batches are taken without a wait
    // (no timer per batch) until a tick is due.
    std::optional<std::optional<DatagramRead>> got;
    bool ticked = false;
    const bool batch_left = batch_at < batch.size();
    if (batch_left) {
      ticked = runtime::now() >= next_tick;  // a due tick comes before the rest of the batch
    } else if (runtime::now() < next_tick) {
      auto r = datagram_rx.try_recv();
      if (r) got.emplace(std::move(*r));
    }
    if (!batch_left && !got) {
      // One timer-bounded wait on the queue; no task per wait on this hot path.
      auto waiting = datagram_rx.ready_until(next_tick);
      const bool ready = co_await std::move(waiting);
      if (ready) {
        auto r = datagram_rx.try_recv();
        if (r) {
          got.emplace(std::move(*r));
        } else {
          got.emplace(std::nullopt);  // closed and drained
        }
      } else {
        ticked = runtime::now() >= next_tick;
      }
      if (!ticked && !got) continue;  // woken before the tick was due
    }
    if (ticked) {
      // Tick; missed ticks are skipped (not made up in a burst: a burst would find every
      // decoder unchanged since the tick before and ask for all of them again).
      const auto now = runtime::now();
      while (next_tick <= now) next_tick += kFecTick;
      const auto rtt = in.connection ? in.connection->stats().smoothed_rtt : std::chrono::nanoseconds{0};
      auto asks = table.tick(is_marked, now, rtt);
      if (!asks.empty() && in.counters) {
        in.counters->nacks.fetch_add(1, std::memory_order_relaxed);
        for (const auto& a : asks) in.counters->asked.fetch_add(a.wanted, std::memory_order_relaxed);
      }
      if (!asks.empty()) {
        FecNack nack;
        nack.chunks = std::move(asks);
        std::string body = write_fec_nack(nack);
        co_await write_frame(in.control, transport::MessageKind::FecNack, std::move(body));
        asked = true;
      }
      const auto quiet = runtime::now() - last_datagram;
      if (foreign >= kFecForeignCount && quiet >= foreign_wait) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
        failure = proto("bad_frame", "fec: no datagram of this file for " + std::to_string(secs) + " s, but " +
                                         std::to_string(foreign) + " of another file");
        continue;
      }
      if (quiet > std::chrono::seconds(in.timeout_secs)) {
        failure = proto("io_error", "fec: no datagrams for " + std::to_string(in.timeout_secs) +
                                        "s; dropping the data plane");
      }
      continue;
    }
    if (!batch_left) {
      auto& item = *got;
      if (!item || !*item) {
        failure = proto("io_error", "fec datagram plane closed: " + (item ? item->error() : std::string("closed")));
        continue;
      }
      batch = std::move(**item);
      batch_at = 0;
      if (in.counters) in.counters->datagrams.fetch_add(batch.size(), std::memory_order_relaxed);
      continue;
    }
    const std::vector<std::uint8_t> datagram = std::move(batch[batch_at++]);
    auto r = table.accept(datagram, is_marked);
    // Only what is of this file keeps the lane from its time-out: datagrams it cannot use, while
    // its requests go unanswered, do not hold it open.
    if (table.last_was_of_the_file()) {
      last_datagram = runtime::now();
      foreign = 0;
    } else if (asked && table.last_was_foreign()) {
      ++foreign;
    }
    switch (r.kind) {
      case FecAccepted::Kind::discarded:
      case FecAccepted::Kind::pending:
        continue;
      case FecAccepted::Kind::bad_numbers:
        failure = proto("bad_frame", std::move(r.why));
        continue;
      case FecAccepted::Kind::budget_exceeded:
        failure = proto("bad_frame", "fec: chunk " + std::to_string(r.chunk) + " exceeded symbol budget (" +
                                         std::to_string(r.count) + " symbols)");
        continue;
      case FecAccepted::Kind::length_mismatch:
        failure = proto("bad_frame", "fec decode length mismatch on chunk " + std::to_string(r.chunk));
        continue;
      case FecAccepted::Kind::decoded:
        break;
    }
    const std::uint64_t index = r.chunk;
    const auto len = static_cast<std::uint64_t>(r.bytes.size());
    if (!claim_chunk(*in.in_flight, *in.journal, index)) {
      // Another path writes (or wrote) this chunk. The sender still gets its Ack: the chunk did
      // arrive, and without it the sender's window slot for the chunk would never come back.
      Ack ack;
      ack.index = static_cast<std::int64_t>(index);
      ack.high_water = static_cast<std::int64_t>(journal_marked_count(*in.journal));
      std::string body = write_ack(ack);
      co_await write_frame(in.control, transport::MessageKind::Ack, std::move(body));
      continue;
    }
    std::optional<std::expected<ChunkTimings, core::ProtoError>> job;
    std::string job_failure;
    try {
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(r.bytes));
      auto work = [bytes, file = in.file, journal = in.journal, index, chunk_size, cv_layer = in.cv_layer,
                   cv_table = in.cv_table]() {
        return fec_write_chunk(*bytes, *file, *journal, index, chunk_size, cv_layer, cv_table.get());
      };
      job = co_await runtime::run_blocking(std::move(work));
    } catch (const std::exception& e) {
      job_failure = e.what();
    }
    release_chunk(*in.in_flight, index);
    if (!job) {
      failure = proto("io_error", "io task failed: " + job_failure);
      continue;
    }
    if (!*job) {
      failure = job->error();
      continue;
    }
    if (in.progress) {
      in.progress->verify_ns.fetch_add((*job)->verify_ns, std::memory_order_relaxed);
      in.progress->write_ns.fetch_add((*job)->write_ns, std::memory_order_relaxed);
      in.progress->write_bytes.fetch_add(len, std::memory_order_relaxed);
      progress_add_chunk(*in.progress, len);
    }
    if (in.counters) in.counters->chunks.fetch_add(1, std::memory_order_relaxed);
    const auto marked = journal_marked_count(*in.journal);
    if (in.stop_after >= 1 && marked >= static_cast<std::uint64_t>(in.stop_after)) {
      failure = proto("test_interrupt", "simulated interruption");
      continue;
    }
    Ack ack;
    ack.index = static_cast<std::int64_t>(index);
    ack.high_water = static_cast<std::int64_t>(marked);
    if (in.progress) {
      if (auto rate = progress_sample_write_rate(*in.progress)) ack.dw_bps = static_cast<std::int64_t>(*rate);
    }
    std::string body = write_ack(ack);
    co_await write_frame(in.control, transport::MessageKind::Ack, std::move(body));
  }
  if (in.failure) co_await in.failure->store(std::move(*failure));
  if (in.done) in.done->set();
  co_return false;
}

}  // namespace nilvo::agent
