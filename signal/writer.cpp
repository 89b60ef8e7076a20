#include "signal/writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  using namespace asio::experimental::awaitable_operators;
  using Clock = asio::steady_timer::clock_type;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = Clock::now() + keep_alive;  // the first, immediate tick is consumed
  for (;;) {
    bool tick_first = coin();
    bool tick_due = Clock::now() >= next_tick;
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
      // Both awaited on this task's strand: a message becoming ready or the tick falling due.
      timer.expires_at(next_tick);
      auto ready = outbound.ready();
      auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await (std::move(ready) || std::move(tick));
      continue;
    }
    if (ec) break;
  }
  (void)co_await write.close();
  // Returning drops `outbound`: every later send is refused.
}

}  // namespace nilvo::signal
