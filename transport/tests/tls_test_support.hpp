/*
 * Makes coroutine code testable from plain synchronous tests: run_coro pumps an io_context on the
 * calling thread until the awaitable returns or throws. For a handshake, a test makes a
 * loopback_acceptor on its own io_context and runs tls_pair through the run_coro overload that
 * takes that same context, as the accept completes only while it runs. Connection and handshake
 * failures come back as values in TlsPair, one for each side.
 */
#pragma once
// Test helpers of the framing, preamble, TLS and socket tests: run one coroutine to completion
// on a private io_context, and a TLS server and client handshaking over loopback TCP.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "transport/tls.hpp"

namespace nilvo::transport::testing {

// The limit bounds each wait for a next handler, not the whole run: with 60 s, a coroutine that
// wakes every 50 s is never cut off. T cannot be void, as the result is kept in a std::optional.
template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> aw,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> out;
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
  // An earlier run that used up its work leaves the context stopped; without this, run_one_for
  // would return 0 at once and look like a timeout.
  io.restart();
  while (!done) {
    if (io.run_one_for(limit) == 0) throw std::runtime_error("coroutine did not finish in time");
  }
  // With an error set, `out` is empty, so this must come before the dereference.
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// The context dies on return, so a result tied to it, such as a socket or TlsStream, needs the
// overload above.
template <class T>
T run_coro(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  return run_coro(io, std::move(aw));
}

struct TlsPair {
  std::expected<TlsStream, std::string> server;
  std::expected<TlsStream, std::string> client;
};

// Accepts one connection on `acceptor` and runs tls_accept on it, while a client connects and
// runs tls_connect with `sni`.
inline asio::awaitable<TlsPair> tls_pair(asio::ip::tcp::acceptor& acceptor, TlsConfigPtr server_cfg,
                                         TlsConfigPtr client_cfg, std::string sni = "nilvo") {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const auto endpoint = acceptor.local_endpoint();
  auto server_side = [&]() -> asio::awaitable<std::expected<TlsStream, std::string>> {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return co_await tls_accept(std::move(sock), server_cfg);
  };
  auto client_side = [&]() -> asio::awaitable<std::expected<TlsStream, std::string>> {
    asio::ip::tcp::socket sock(ex);
    auto [ec] = co_await sock.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return co_await tls_connect(std::move(sock), client_cfg, sni);
  };
  // Both sides must run at once, since each waits for the other's bytes. A failure returned as a
  // value does not make && cancel the other side, so both outcomes are kept.
  auto [s, c] = co_await (server_side() && client_side());
  co_return TlsPair{std::move(s), std::move(c)};
}

// Port 0 lets the system pick a free port, which tls_pair reads back through local_endpoint.
inline asio::ip::tcp::acceptor loopback_acceptor(asio::io_context& io) {
  return asio::ip::tcp::acceptor(io,
                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

}  // namespace nilvo::transport::testing
