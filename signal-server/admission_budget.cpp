#include "signal-server/admission_budget.hpp"

#include "signal-server/admission_threads.hpp"

#include "runtime/background_pool.hpp"
#include "runtime/executor.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <vector>

namespace nilvo::signal_server {

namespace asio = boost::asio;
using asio::ip::tcp;

std::shared_ptr<runtime::TimeBudget> admission_budget(asio::any_io_executor ex, AdmissionBudget settings) {
  // Lanes over the threads of the executor (lanes over a strand would put every connection on
  // that one strand).
  return runtime::TimeBudget::make(
      runtime::unstranded(std::move(ex)),
      {.window = settings.window,
       .share = settings.share,
       .threads = runtime::default_worker_threads(),
       .yield = settings.yield,
       .conserving = settings.conserving});
}

asio::awaitable<void> serve_hub(tcp::acceptor listener, std::shared_ptr<const net::Router> router,
                                net::HttpServerOptions options, std::shared_ptr<runtime::TimeBudget> shares) {
  const auto here = runtime::unstranded(co_await asio::this_coro::executor);
  if (!shares) shares = admission_budget(here);
  // The listener on a lane of its own: the accept loop, its batches and its sheds count too.
  const auto accepting = runtime::make_strand_of(runtime::budgeted(here, shares));
  tcp::acceptor moved(accepting);
  if (!move_listener(listener, moved)) {
    // Not movable: served where it is, as before.
    auto serving = net::serve_http(std::move(listener), std::move(router), std::move(options));
    co_await std::move(serving);
    co_return;
  }
  options.connection_executor = [here, shares] { return runtime::budgeted(here, shares); };
  // A WebSocket session starts on a lane of the budget over its home and leaves it with its
  // join (rendezvous/session.cpp): a socket that upgrades and never joins costs the share, not
  // the sessions' threads. The homes' threads take a short slice, so a session woken while
  // admission runs on its processor takes the processor at once.
  auto homes = std::make_shared<std::vector<asio::any_io_executor>>(session_homes(options));
  for (const auto& home : *homes) asio::post(home, [] { runtime::set_this_thread_slice(kSessionSlice); });
  if (homes->empty()) homes->push_back(here);
  options.session_executor = [homes, shares, next = std::make_shared<std::atomic<std::size_t>>(0)] {
    return runtime::budgeted((*homes)[next->fetch_add(1, std::memory_order_relaxed) % homes->size()], shares);
  };
  auto serving = asio::co_spawn(accepting, net::serve_http(std::move(moved), std::move(router), std::move(options)),
                                asio::use_awaitable);
  co_await std::move(serving);
}

}  // namespace nilvo::signal_server
