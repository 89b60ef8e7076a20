#include "signal-server/rendezvous/outbox.hpp"

#include "runtime/clock.hpp"

namespace nilvo::signal_server {

std::pair<SessionOutbox, runtime::Receiver<OutFrame>> SessionOutbox::create() {
  auto [tx, rx] = runtime::channel<OutFrame>(kOutboxCapacity);
  SessionOutbox out;
  out.tx_ = std::move(tx);
  out.id_ = std::make_shared<Shared>();
  return {std::move(out), std::move(rx)};
}

bool SessionOutbox::put(OutFrame frame) const {
  if (!id_) return false;
  return tx_.try_send(std::move(frame)).has_value();
}

boost::asio::awaitable<bool> SessionOutbox::send(OutFrame frame) const {
  if (!id_) co_return false;
  auto sending = tx_.send(std::move(frame));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

bool SessionOutbox::closed() const {
  return !id_ || tx_.is_closed();
}

void SessionOutbox::mark_alone(bool alone) const {
  if (!id_) return;
  if (!alone) {
    id_->alone_since.store(kNotAlone, std::memory_order_relaxed);
    return;
  }
  // The first mark counts: a room that stays alone keeps its time.
  auto none = kNotAlone;
  id_->alone_since.compare_exchange_strong(none, runtime::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::optional<std::chrono::steady_clock::time_point> SessionOutbox::alone_since() const {
  if (!id_) return std::nullopt;
  const auto since = id_->alone_since.load(std::memory_order_relaxed);
  if (since == kNotAlone) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

bool WeakOutbox::put(OutFrame frame) const {
  return tx_.try_send(std::move(frame)).has_value();
}

namespace {

// The frames after `batch`'s first one that are queued now, of its kind, within the batch's
// bounds; a frame of another kind is left in `held` for the next batch.
void fill_batch(runtime::Receiver<OutFrame>& rx, std::vector<OutFrame>& batch, std::optional<OutFrame>& held) {
  std::size_t bytes = batch.front().payload.size();
  while (batch.size() < kWriteBatchFrames && bytes < kWriteBatchBytes) {
    auto next = rx.try_recv();
    if (!next) return;
    if (next->kind != batch.front().kind) {
      held = std::move(*next);
      return;
    }
    bytes += next->payload.size();
    batch.push_back(std::move(*next));
  }
}

// Writes the batch as one message per frame; the payloads' buffers go back to their pools.
boost::asio::awaitable<boost::system::error_code> write_batch(net::WebSocketConn& ws, std::vector<OutFrame>& batch,
                                                              std::vector<std::string_view>& views) {
  views.clear();
  for (const auto& f : batch) views.push_back(f.payload);
  auto writing = ws.write_many(batch.front().kind == OutFrame::Kind::Binary, views);
  const auto ec = co_await std::move(writing);
  views.clear();
  for (auto& f : batch) {
    if (f.pool) f.pool->give(std::move(f.payload));
  }
  batch.clear();
  co_return ec;
}

}  // namespace

boost::asio::awaitable<void> hub_ws_writer(runtime::Receiver<OutFrame> rx,
                                           std::shared_ptr<net::WebSocketConn> ws,
                                           std::shared_ptr<const JoinDeadline> join, std::optional<OutFrame> first) {
  std::vector<OutFrame> batch;
  std::vector<std::string_view> views;
  batch.reserve(kWriteBatchFrames);
  views.reserve(kWriteBatchFrames);
  std::optional<OutFrame> held = std::move(first);  // taken from the queue after a batch of another kind
  for (;;) {
    if (held) {
      batch.push_back(std::move(*held));
      held.reset();
    } else {
      if (join && !join->met) {
        auto waiting = rx.ready_until(join->at);
        const bool ready = co_await std::move(waiting);
        if (!ready && !join->met) break;  // never joined: the session ends
        if (!ready) {
          join.reset();
          continue;
        }
      }
      auto frame = co_await rx.recv();
      if (!frame) break;
      batch.push_back(std::move(*frame));
    }
    if (batch.front().kind == OutFrame::Kind::Close) {
      if (!batch.front().payload.empty()) {
        auto writing = ws->write(false, std::move(batch.front().payload));
        co_await std::move(writing);
      }
      break;
    }
    fill_batch(rx, batch, held);
    auto writing = write_batch(*ws, batch, views);
    if (co_await std::move(writing)) break;
  }
  rx.close();
  auto closing = ws->close_within(kCloseReplyGrace);
  co_await std::move(closing);
}

}  // namespace nilvo::signal_server
