#include "agent/fec/fec_send.hpp"

#include "agent/base/settings.hpp"
#include "agent/control/messages.hpp"
#include "agent/progress/bandwidth_throttle.hpp"
#include "core/integrity.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/events.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "transport/quic/connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

namespace nilvo::agent {
namespace asio = boost::asio;

namespace {

using Outcome = std::expected<void, std::string>;

struct Lane {
  FecSendArgs args;
  FecDatagramSend send;
  FecSendOptions options;
  runtime::Semaphore window{kFecWindow};
  std::mutex ledger_mutex;
  std::map<std::uint64_t, std::uint32_t> ledger;  // chunk -> repair symbols made so far
  std::mutex source_mutex;                        // the chunk source serves one reader at a time
  std::uint64_t nacks = 0;                        // FecNacks answered (the lane's own task only)
  std::uint64_t repairs_sent = 0;                 // repair symbols sent for them
  // Repair work asked for and not yet begun, in the order asked: chunk -> symbols (the lane's
  // own task only). A newer request for a chunk replaces what is still waiting for it.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pending;
};

std::string text_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Reads a chunk and encodes it on the blocking pool. `first_sending`: all source symbols and R
// repairs; otherwise n repairs from repair index `first`.
asio::awaitable<std::expected<FecBatch, std::string>> encode_job(std::shared_ptr<Lane> lane, std::uint64_t index,
                                                                 bool first_sending, std::uint32_t first,
                                                                 std::uint32_t n) {
  auto job = [lane, index, first_sending, first, n]() -> std::expected<FecBatch, std::string> {
    std::expected<std::vector<std::uint8_t>, core::IoError> data;
    {
      std::lock_guard lock(lane->source_mutex);
      data = core::read_chunk_at(*lane->args.source, index);
    }
    const std::string what = first_sending ? "fec read chunk " : "fec repair read ";
    if (!data) return std::unexpected(what + std::to_string(index) + ": " + data.error().message());
    if (first_sending) return fec_encode_chunk(lane->args.file_nonce, index, *data, lane->options.repairs);
    return fec_encode_repairs(lane->args.file_nonce, index, *data, first, n);
  };
  std::exception_ptr failure;
  try {
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string what = first_sending ? "fec encode task: " : "fec repair task: ";
  co_return std::unexpected(what + text_of(failure));
}

asio::awaitable<void> worker(std::shared_ptr<Lane> lane, runtime::Sender<Outcome> results) {
  for (;;) {
    auto permit = co_await lane->window.acquire(1);
    if (!permit) break;
    auto index = lane->args.schedule->queue.pop_front();
    if (!index) break;  // the permit goes back with `permit`
    permit->forget();   // held by the chunk until its Ack
    auto batch = co_await encode_job(lane, *index, true, 0, 0);
    if (!batch) {
      results.try_send(std::unexpected(batch.error()));
      co_return;
    }
    {
      std::lock_guard lock(lane->ledger_mutex);
      lane->ledger[*index] = lane->options.repairs;
    }
    auto sent = co_await send_fec_batch(*batch, lane->send, lane->args.progress.get(), lane->options.drop_every);
    if (!sent) {
      results.try_send(std::unexpected(sent.error()));
      co_return;
    }
    lane->args.schedule->remaining_chunks.fetch_sub(1);
    if (lane->args.progress) progress_add_chunk(*lane->args.progress, batch->chunk_length);
  }
  results.try_send(Outcome{});
}

// Takes the first 64 entries of a FecNack into the lane's repair work. An entry for a chunk whose
// earlier request has not been begun yet replaces that request: the receiver asks again for
// what it still lacks, and answering both would send the same need twice.
void take_nack(Lane& lane, const FecNack& nack) {
  ++lane.nacks;
  const std::size_t entries = std::min(nack.chunks.size(), kFecNackEntries);
  for (std::size_t i = 0; i < entries; ++i) {
    const auto& e = nack.chunks[i];
    if (e.index < 0 || e.index >= lane.args.manifest.chunk_count) continue;
    const std::uint32_t n = std::max<std::uint32_t>(1, std::min(e.wanted, kFecNackMaxSymbols));
    const auto index = static_cast<std::uint64_t>(e.index);
    auto it = std::find_if(lane.pending.begin(), lane.pending.end(), [&](const auto& p) { return p.first == index; });
    if (it != lane.pending.end()) {
      it->second = n;
    } else {
      lane.pending.emplace_back(index, n);
    }
  }
}

// Fresh repair symbols for one chunk: n of them, spread over its source blocks.
asio::awaitable<Outcome> send_repairs(std::shared_ptr<Lane> lane, std::uint64_t index, std::uint32_t n) {
  std::uint32_t first = 0;
  {
    std::lock_guard lock(lane->ledger_mutex);
    auto [it, inserted] = lane->ledger.try_emplace(index, lane->options.repairs);
    first = it->second;
    it->second = first + n;
  }
  auto batch = co_await encode_job(lane, index, false, first, n);
  if (!batch) co_return std::unexpected(batch.error());
  auto sent = co_await send_fec_batch(*batch, lane->send, lane->args.progress.get(), 0);
  if (!sent) co_return sent;
  lane->repairs_sent += batch->size();
  co_return Outcome{};
}

// What a control frame means for the lane: nothing (go on) or the lane's end.
asio::awaitable<std::optional<SendResult>> on_control(std::shared_ptr<Lane> lane, const transport::ControlFrame& f,
                                                      std::chrono::steady_clock::time_point& last_ack) {
  const std::string_view body(reinterpret_cast<const char*>(f.body.data()), f.body.size());
  switch (static_cast<transport::MessageKind>(f.kind)) {
    case transport::MessageKind::Ack:
      lane->window.release(1);
      last_ack = runtime::now();
      co_return std::nullopt;
    case transport::MessageKind::Done: {
      auto done = peer_reply_from_json(body);
      if (!done) co_return SendResult(std::unexpected(done.error()));
      if (!done->ok) co_return SendResult(std::unexpected(std::string("receiver reported root-hash mismatch")));
      co_return SendResult{};
    }
    case transport::MessageKind::ProtoError: {
      auto err = proto_error_from_json(body);
      if (err && err->code == "paused") co_return SendResult(std::unexpected(std::string(kFecPausedSentinel)));
      co_return SendResult(std::unexpected(read_peer_error(body)));
    }
    case transport::MessageKind::FecNack: {
      auto nack = fec_nack_from_json(body);
      if (nack) take_nack(*lane, *nack);
      co_return std::nullopt;
    }
    case transport::MessageKind::Select: {
      if (!lane->args.on_select) co_return std::nullopt;
      auto refused = co_await lane->args.on_select(std::string(body));
      if (refused) co_return SendResult(std::unexpected(std::move(*refused)));
      co_return std::nullopt;
    }
    default:
      co_return std::nullopt;
  }
}

// One item of the control inbox: none (the inbox closed), a read failure or a frame.
asio::awaitable<std::optional<SendResult>> on_inbox(std::shared_ptr<Lane> lane,
                                                    std::optional<transport::IoResult<transport::ControlFrame>> item,
                                                    std::chrono::steady_clock::time_point& last_ack) {
  if (!item) co_return SendResult(std::unexpected(std::string("control closed: control stream ended")));
  if (!*item) co_return SendResult(std::unexpected("control closed: " + item->error().message()));
  co_return co_await on_control(lane, **item, last_ack);
}

// Answers the repair work in the order asked, one chunk at a time. Between chunks the frames
// that arrived meanwhile are taken without waiting: Acks return their window slots at once and
// newer FecNacks update the work still waiting.
asio::awaitable<std::optional<SendResult>> answer_pending(std::shared_ptr<Lane> lane,
                                                          std::chrono::steady_clock::time_point& last_ack) {
  while (!lane->pending.empty()) {
    const std::uint64_t index = lane->pending.front().first;
    const std::uint32_t n = lane->pending.front().second;
    lane->pending.erase(lane->pending.begin());
    auto sent = co_await send_repairs(lane, index, n);
    if (!sent) co_return SendResult(std::unexpected(sent.error()));
    for (;;) {
      auto waiting = lane->args.control->try_recv();
      if (!waiting && waiting.error() == runtime::TryRecvError::empty) break;
      std::optional<transport::IoResult<transport::ControlFrame>> item;
      if (waiting) item = std::move(*waiting);
      auto end = co_await on_inbox(lane, std::move(item), last_ack);
      if (end) co_return end;
    }
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> send_fec_batch(const FecBatch& batch, const FecDatagramSend& send,
                                                                 TransferProgress* progress,
                                                                 std::uint64_t drop_every) {
  if (progress) co_await throttle_acquire(*progress, batch.bytes.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (drop_every != 0 && (i + 1) % drop_every == 0) continue;
    auto datagram = batch.datagram(i);
    auto r = co_await send(datagram);
    if (!r) co_return std::unexpected("fec send: " + r.error());
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<SendResult> fec_send(FecSendArgs args) {
  auto conn = args.connection;
  FecDatagramSend send = [conn](std::span<const std::uint8_t> d) -> asio::awaitable<std::expected<void, std::string>> {
    co_return co_await conn->send_datagram(d);
  };
  FecSendOptions options;
  options.repairs = fec_repair_count(static_cast<std::uint64_t>(std::max<std::int64_t>(args.manifest.chunk_size, 0)),
                                     fec_overhead_percent());
  options.drop_every = fault_injection().fec_drop_every;
  co_return co_await fec_send_via(std::move(args), std::move(send), options);
}

asio::awaitable<SendResult> fec_send_via(FecSendArgs args, FecDatagramSend send, FecSendOptions options) {
  auto lane = std::make_shared<Lane>();
  lane->args = std::move(args);
  lane->send = std::move(send);
  lane->options = options;
  auto ex = co_await asio::this_coro::executor;

  std::vector<runtime::Task<void>> workers;
  bool workers_done = false;
  auto [results_tx, results_rx] = runtime::unbounded_channel<Outcome>();
  {
    auto tx = std::move(results_tx);
    const std::size_t w = std::max<std::size_t>(1, lane->args.workers);
    for (std::size_t i = 0; i < w; ++i) {
      auto work = worker(lane, tx);
      workers.push_back(runtime::spawn(ex, std::move(work)));
    }
  }
  auto last_ack = runtime::now();
  const auto tick = std::min<std::chrono::milliseconds>(options.window_stall, std::chrono::seconds(1));

  std::optional<SendResult> end;
  while (!end) {
    // Window guard: workers waiting for a slot while no Ack came for too long.
    if (lane->window.waiting() > 0 && runtime::now() - last_ack >= options.window_stall) {
      lane->window.release(1);
      last_ack = runtime::now();
    }
    std::optional<std::optional<transport::IoResult<transport::ControlFrame>>> frame;
    if (!workers_done) {
      auto nap = runtime::sleep_for(tick, runtime::OnCancel::Quiet);
      auto ev = co_await runtime::select(runtime::on_recv(results_rx), runtime::on_recv(*lane->args.control),
                                         runtime::on_await(std::move(nap)));
      if (ev.index() == 0) {
        auto& r = std::get<0>(ev);
        if (!r) {
          workers_done = true;
        } else if (!*r) {
          end = SendResult(std::unexpected(r->error()));
        }
        continue;
      }
      if (ev.index() == 2) continue;
      frame = std::move(std::get<1>(ev));
    } else {
      auto nap = runtime::sleep_for(tick, runtime::OnCancel::Quiet);
      auto ev = co_await runtime::select(runtime::on_recv(*lane->args.control), runtime::on_await(std::move(nap)));
      if (ev.index() == 1) continue;
      frame = std::move(std::get<0>(ev));
    }
    end = co_await on_inbox(lane, std::move(*frame), last_ack);
    if (!end && !lane->pending.empty()) end = co_await answer_pending(lane, last_ack);
  }
  for (auto& w : workers) w.abort();
  lane->window.close();
  if (runtime::events_wanted(runtime::EventLevel::info))
    runtime::emit("fec", runtime::EventLevel::info,
                  fmt::format("[fec] {}: {} FecNack(s) answered with {} repair symbol(s){}",
                              lane->args.manifest.rel_path.empty() ? lane->args.manifest.name
                                                                   : lane->args.manifest.rel_path,
                              lane->nacks, lane->repairs_sent, *end ? "" : ", lane failed"));
  co_return std::move(*end);
}

}  // namespace nilvo::agent
