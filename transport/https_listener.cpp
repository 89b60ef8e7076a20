/*
 * Turns raw TCP sockets into the queued pieces of a listener's link. Sockets come from the accept
 * loop or from a relay connection; both take them through tls_accept and then
 * dispatch_accepted_connection, which reads the preamble and feeds one of three queues. The
 * producers share one AcceptContext, while the matching receivers go to await_control_connection.
 * That call waits for the control connection, then moves the data and uni queues and the
 * background tasks into the new HttpsLink, so the channels must exist before any producer starts.
 */
#include "transport/https_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <iostream>

#include "core/env.hpp"
#include "platform/descriptors.hpp"
#include "runtime/events.hpp"
#include "runtime/executor.hpp"
#include "transport/https_dial.hpp"

namespace nilvo::transport {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes an await return its error code as the first tuple element instead of throwing, so
// cancellation and failures can be handled inline.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

void log_line(std::string line) { runtime::emit("https", runtime::EventLevel::notice, std::move(line)); }

// Each step runs only while ec is clear, so the first error survives to the end and is the one
// reported. The socket options have to be set between open and bind to affect the binding.
std::expected<tcp::acceptor, std::string> bind_listener_socket(asio::any_io_executor ex,
                                                               const tcp::endpoint& ep) {
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec) (void)platform::close_on_exec(acc.native_handle());
  if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(kListenBacklog, ec);
  if (!ec) acc.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  return acc;
}

// The shutdown result is ignored because callers drop the stream right afterwards, whether or not
// the peer answered.
asio::awaitable<void> close_tls(TlsStream& s) { (void)co_await s.shutdown(); }

}  // namespace

std::expected<tcp::acceptor, std::string> https_listener_bind(asio::any_io_executor ex,
                                                              std::uint16_t port) {
  // Any failure of the IPv6 attempt leads to the IPv4 one, not just a host without IPv6: a port
  // already in use is tried twice.
  if (auto v6 = bind_listener_socket(ex, tcp::endpoint(asio::ip::address_v6::any(), port)))
    return v6;
  return bind_listener_socket(ex, tcp::endpoint(asio::ip::address_v4::any(), port));
}

std::pair<AcceptContextPtr, AcceptReceivers> https_accept_channels(asio::any_io_executor ex) {
  (void)ex;
  auto [ctx_tx, ctx_rx] = runtime::channel<ControlConnection>(kControlQueueCap);
  auto [data_tx, data_rx] = runtime::channel<BiStream>(kDataQueueCap);
  auto [uni_tx, uni_rx] = runtime::channel<LinkReaderPtr>(kUniQueueCap);
  // The pool bounds data connections that are alive, including those still queued. With 60 in use
  // and 4 waiting in the queue, the next one is refused until both halves of an earlier one are
  // dropped.
  auto ctx = std::make_shared<AcceptContext>(AcceptContext{
      std::move(ctx_tx), std::move(data_tx), std::move(uni_tx),
      std::make_shared<PermitPool>(kLiveDataConnCap)});
  return {std::move(ctx), AcceptReceivers{std::move(ctx_rx), std::move(data_rx), std::move(uni_rx)}};
}

asio::awaitable<void> dispatch_accepted_connection(TlsStream stream, AcceptContextPtr ctx,
                                                   SessionToken token) {
  auto bytes = co_await read_link_preamble(stream);
  if (!bytes) {
    log_line("[https] accepted connection closed before its preamble; dropping");
    co_return;
  }
  // Nothing is queued until the preamble has passed the check against this session's token.
  auto info = check_link_preamble(*bytes, token);
  if (!info) {
    log_line("[https] dropping an accepted connection: " + info.error() +
             " (stale dial from an earlier pairing attempt?)");
    co_await close_tls(stream);
    co_return;
  }
  switch (info->conn) {
    case LinkConnKind::Control: {
      // Keying material and the remote endpoint must be read while the stream is whole, since the
      // split below moves it away.
      auto km = export_sas_keying_material(stream);
      if (!km) {
        log_line("[https] control connection: keying-material export failed; dropping");
        co_return;
      }
      std::optional<tcp::endpoint> peer;
      boost::system::error_code ec;
      // On a relayed connection this is the relay's address, not the peer's. A failed lookup just
      // leaves the address empty.
      auto ep = stream.tcp_socket().remote_endpoint(ec);
      if (!ec) peer = ep;
      auto bi = split_tls_stream(std::move(stream));
      ControlConnection cc{std::move(bi.writer), std::move(bi.reader), *km, peer};
      auto back = co_await ctx->control.send(std::move(cc));
      if (!back) log_line("[https] a control connection arrived after its pairing phase ended; dropping");
      co_return;
    }
    case LinkConnKind::Data: {
      // Taken before the split, so a refused connection still has its whole stream for the TLS
      // shutdown.
      auto permit = ctx->live_data_cap->try_acquire();
      if (!permit) {
        log_line("[https] at the live data-connection cap (" +
                 std::to_string(ctx->live_data_cap->total()) + "); dropping");
        co_await close_tls(stream);
        co_return;
      }
      auto pair = split_tls_stream(std::move(stream), std::move(permit));
      auto back = co_await ctx->data.send(std::move(pair));
      if (!back) log_line("[https] a data connection arrived after its session ended; dropping");
      co_return;
    }
    case LinkConnKind::Uni: {
      auto bi = split_tls_stream(std::move(stream));
      bi.writer.reset();  // the listener never writes on such a connection
      (void)co_await ctx->uni.send(std::move(bi.reader));
      co_return;
    }
  }
}

namespace {

// Runs one accepted socket up to its hand-over to a queue. The permit covers only this set-up, not
// the later life of the connection.
asio::awaitable<void> https_accept_connection(tcp::socket sock, std::shared_ptr<void> permit,
                                              TlsConfigPtr config, AcceptContextPtr ctx,
                                              SessionToken token, std::chrono::milliseconds limit) {
  // Capturing by reference is sound because the coroutine is awaited inside this frame, which
  // outlives it.
  auto work = [&]() -> asio::awaitable<void> {
    auto tls = co_await tls_accept(std::move(sock), config);
    if (!tls) {
      log_line("[https] dropping an accepted connection: " + tls.error());
      co_return;
    }
    co_await dispatch_accepted_connection(std::move(*tls), ctx, token);
  };
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // Whichever side finishes first cancels the other, so the limit spans handshake, preamble and
  // any wait to enter a queue.
  co_await (work() || deadline.async_wait(kNoThrow));
  permit.reset();
}

}  // namespace

asio::awaitable<void> https_accept_loop(tcp::acceptor listener, TlsConfigPtr config,
                                        AcceptContextPtr ctx, SessionToken token,
                                        AcceptTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  auto in_flight = std::make_shared<PermitPool>(kAcceptInFlightCap);
  unsigned failures = 0;
  for (;;) {
    auto [ec, sock] = co_await listener.async_accept(kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Only consecutive failures count, as a successful accept resets the counter. With a limit
      // of 64 and 50 ms pauses, the loop gives up after 63 pauses, a little over 3 seconds.
      if (++failures >= kAcceptFailureLimit) co_return;
      asio::steady_timer pause(ex, kAcceptFailurePause);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    failures = 0;
    (void)platform::close_on_exec(sock.native_handle());
    // Bounds connections still being set up: while 128 are in progress, another is accepted and
    // dropped.
    auto permit = in_flight->try_acquire();
    if (!permit) continue;  // closed at once
    tune_tcp_socket(sock, false);
    watch_tcp_peer(sock);
    // Each connection on a strand of its own, made over the runtime's executor (one made over
    // this loop's strand would run every handshake on it, one at a time): its TLS engine and
    // dispatch never run on two threads at once.
    asio::co_spawn(runtime::make_strand_of(runtime::unstranded(ex)),
                   https_accept_connection(std::move(sock), std::move(permit), config, ctx, token,
                                           timings.deadline),
                   asio::detached);
  }
}

// Handles one connection at a time and parks again once it has been dispatched, not when it ends.
// Only a failed connect or handshake is followed by the pause.
asio::awaitable<void> park_at_relay(tcp::endpoint relay, SessionToken token, TlsConfigPtr config,
                                    AcceptContextPtr ctx, AcceptTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  auto pause = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(ex, timings.park_retry);
    co_await t.async_wait(asio::use_awaitable);  // an abort ends the task here
  };
  for (;;) {
    auto sock = co_await relay_connect(relay, RelayRole::Listener, token, "", "", false);
    if (!sock) {
      co_await pause();
      continue;
    }
    auto tls = co_await tls_accept(std::move(*sock), config);
    if (!tls) {
      co_await pause();
      continue;
    }
    co_await dispatch_accepted_connection(std::move(*tls), ctx, token);
  }
}

asio::awaitable<std::expected<std::shared_ptr<HttpsLink>, std::string>> await_control_connection(
    std::vector<runtime::Task<void>> tasks, std::string peer_fingerprint, AcceptReceivers rx,
    bool keep_peer_address) {
  // Abandoning the wait (or failing) aborts the background tasks.
  struct AbortOnExit {
    // Points at the task vector in the coroutine frame, so destroying a suspended wait also runs
    // the aborts.
    std::vector<runtime::Task<void>>* tasks;
    ~AbortOnExit() {
      if (tasks)
        for (auto& t : *tasks) t.abort();
    }
  } guard{&tasks};

  auto cc = co_await rx.control.recv();
  if (!cc) co_return std::unexpected(std::string(kNoControlText));
  rx.control.close();  // later control connections are refused

  HttpsLinkParts p;
  p.role = LinkRole::Listener;
  p.fingerprint = std::move(peer_fingerprint);
  p.keying_material = cc->keying_material;
  if (keep_peer_address) p.peer_addr = cc->peer_address;
  p.control_pair = BiStream{std::move(cc->writer), std::move(cc->reader)};
  p.executor = co_await asio::this_coro::executor;
  // Data and uni connections that arrived before the control connection are already in these
  // queues and reach the link with them.
  p.listener.bi_queue = std::move(rx.data);
  p.listener.uni_queue = std::move(rx.uni);
  p.tasks = std::move(tasks);
  // The link's parts own the tasks now, so the guard has nothing left to abort.
  guard.tasks = nullptr;
  co_return std::make_shared<HttpsLink>(std::move(p));
}

}  // namespace nilvo::transport
