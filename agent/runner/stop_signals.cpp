#include "agent/runner/stop_signals.hpp"

#include "runtime/clock.hpp"
#include "runtime/timer.hpp"
#include "transport/live_links.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>

namespace nilvo::agent {

namespace asio = boost::asio;

asio::awaitable<void> stop_on_signal(std::function<void()> stop_serving) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (stop_serving) stop_serving();
  // Links that cannot say why they close say it on their control streams first (within half
  // the grace); then every close has the rest of it to leave.
  const auto started = runtime::now();
  auto stopping = transport::stop_live_links(sig == SIGINT ? "SIGINT" : "SIGTERM", kStopCloseGrace / 2);
  if (co_await std::move(stopping) > 0) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::now() - started);
    co_await runtime::sleep_for(std::max(kStopCloseGrace - spent, kStopCloseGrace / 2), runtime::OnCancel::Quiet);
  }
  boost::system::error_code ignored;
  signals.clear(ignored);
  (void)std::signal(sig, SIG_DFL);
  (void)std::raise(sig);
}

}  // namespace nilvo::agent
