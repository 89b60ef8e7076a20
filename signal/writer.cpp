#include "runtime/clock.hpp"
#include "signal/writer.hpp"

#include <chrono>
#include <random>

namespace nilvo::signal {

namespace asio = boost::asio;

namespace {
// When a message and a tick are both ready, neither has priority.
bool coin() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1u) != 0;
}
}  // namespace

asio::awaitable<void> signal_writer_task(WsWriteHalf write, runtime::Receiver<WsMessage> outbound,
                                         std::chrono::milliseconds keep_alive) {
  auto next_tick = runtime::now() + keep_alive;  // the first, immediate tick is consumed
  for (;;) {
    bool tick_first = coin();
    bool tick_due = runtime::now() >= next_tick;
    boost::system::error_code ec;
    if (tick_due && tick_first) {
      next_tick += keep_alive;  // overdue ticks follow one another without waiting
      ec = co_await write.ping();
    } else if (auto message = outbound.try_recv()) {
      ec = co_await write.write(*message);
    } else if (message.error() == runtime::TryRecvError::closed) {
      break;  // every sender is gone
    } else if (tick_due) {
      next_tick += keep_alive;
      ec = co_await write.ping();
    } else {
      // A message becoming ready or the tick falling due, whichever comes first (no task per
      // wait: this runs once per relayed datagram when the queue keeps running dry).
      auto waiting = outbound.ready_until(next_tick);
      (void)co_await std::move(waiting);
      continue;
    }
    if (ec) break;
  }
  (void)co_await write.close();
  // Returning drops `outbound`: every later send is refused.
}

}  // namespace nilvo::signal
