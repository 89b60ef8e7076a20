#include "signal-server/admission_threads.hpp"

#include "runtime/background_pool.hpp"
#include "runtime/runtime.hpp"
#include "transport/quic/io_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <vector>

namespace nilvo::signal_server {

namespace asio = boost::asio;
using asio::ip::tcp;

std::size_t admission_thread_count() { return runtime::default_worker_threads(); }

bool move_listener(tcp::acceptor& from, tcp::acceptor& to) {
  boost::system::error_code ec;
  const auto local = from.local_endpoint(ec);
  if (ec) return false;
  const int fd = from.release(ec);
  if (ec) return false;
  to.assign(local.protocol(), fd, ec);
  if (!ec) return true;
  boost::system::error_code back;
  from.assign(local.protocol(), fd, back);  // served where it was
  return false;
}

std::vector<asio::any_io_executor> session_homes(const net::HttpServerOptions& options) {
  std::vector<asio::any_io_executor> homes;
  const std::size_t engine_threads =
      transport::quic::Engine::installed() ? transport::quic::Engine::installed()->thread_limit() : 1;
  for (std::size_t i = 0; options.session_executor && i < engine_threads; ++i) {
    if (auto home = options.session_executor()) homes.push_back(std::move(home));
  }
  return homes;
}

asio::awaitable<void> serve_hub_http(tcp::acceptor listener, std::shared_ptr<const net::Router> router,
                                     net::HttpServerOptions options) {
  const auto here = co_await asio::this_coro::executor;
  runtime::BackgroundPool admission({.threads = admission_thread_count(), .nice = kAdmissionNice, .slice = kAdmissionSlice});
  tcp::acceptor moved(admission.executor());
  if (!move_listener(listener, moved)) {
    // Not movable: served where it is, as before.
    auto serving = net::serve_http(std::move(listener), std::move(router), std::move(options));
    co_await std::move(serving);
    co_return;
  }
  options.connection_executor = [ex = admission.executor()] { return ex; };
  // An upgrade leaves the pool: for the engine's threads when they are there, else for ours.
  // The homes are taken here, before anything runs on the pool: the engine starts a thread on
  // its first use, and a thread started from one of the pool's would inherit its lower priority.
  auto homes = std::make_shared<std::vector<asio::any_io_executor>>(session_homes(options));
  if (homes->empty()) homes->push_back(here);
  options.session_executor = [homes, next = std::make_shared<std::atomic<std::size_t>>(0)] {
    return (*homes)[next->fetch_add(1, std::memory_order_relaxed) % homes->size()];
  };
  auto serving = asio::co_spawn(admission.executor(), net::serve_http(std::move(moved), std::move(router), std::move(options)),
                                asio::use_awaitable);
  co_await std::move(serving);
}

}  // namespace nilvo::signal_server
