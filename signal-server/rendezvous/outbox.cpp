#include "signal-server/rendezvous/outbox.hpp"

namespace nilvo::signal_server {

std::pair<SessionOutbox, runtime::Receiver<OutFrame>> SessionOutbox::create() {
  auto [tx, rx] = runtime::channel<OutFrame>(kOutboxCapacity);
  SessionOutbox out;
  out.tx_ = std::move(tx);
  out.id_ = std::make_shared<const int>(0);
  return {std::move(out), std::move(rx)};
}

bool SessionOutbox::put(OutFrame frame) const {
  if (!id_) return false;
  return tx_.try_send(std::move(frame)).has_value();
}

bool SessionOutbox::closed() const {
  return !id_ || tx_.is_closed();
}

boost::asio::awaitable<void> hub_ws_writer(runtime::Receiver<OutFrame> rx,
                                           std::shared_ptr<net::WebSocketConn> ws,
                                           std::shared_ptr<const JoinDeadline> join) {
  for (;;) {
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
    const bool last = frame->kind == OutFrame::Kind::Close;
    if (!last || !frame->payload.empty()) {
      auto writing = ws->write(frame->kind == OutFrame::Kind::Binary, std::move(frame->payload));
      auto ec = co_await std::move(writing);
      if (ec) break;
    }
    if (last) break;
  }
  rx.close();
  auto closing = ws->close_within(kCloseReplyGrace);
  co_await std::move(closing);
}

}  // namespace nilvo::signal_server
