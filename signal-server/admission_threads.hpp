#pragma once
// The hub's admission on threads that yield to the sessions it relays for.
//
// A flood of connections that never become sessions (accepts, unfinished requests, the sheds
// that make room for newcomers) costs processor time that a relayed pair's sessions need when
// processors are short. serve_hub_http serves the router as serve_http does, with the accept
// loop and every connection that is not (yet) a WebSocket session on a BackgroundPool at a lower
// priority (kAdmissionNice); an accepted upgrade moves to the session executor (the QUIC
// engine's I/O threads, else the caller's executor) at the priority of the rest of the program.
// The engine's threads are all started from the caller before serving (a thread started from
// the pool would inherit its priority), and sessions spread over them in turn.
// What a peer sends and receives, and every admission limit, stay as they are: only who waits
// for a processor changes.
//
// Everything else served over HTTP (the tag, storage and cloud routes, and a WebSocket over
// HTTP/2, which stays with its connection) runs on the pool too.

#include "net/http_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>

namespace nilvo::signal_server {

// Measured on the attack bench (hub on two processors): nice 10 and 19 kept the relayed pair
// alike, 19 slowed new pairs (2.0 s against 1.1 s at 10).
inline constexpr int kAdmissionNice = 10;

// As many threads as the runtime has workers by default (NILVO_WORKER_THREADS).
std::size_t admission_thread_count();

// Ends when the listener fails for good (as serve_http), after the pool's threads have left.
boost::asio::awaitable<void> serve_hub_http(boost::asio::ip::tcp::acceptor listener,
                                            std::shared_ptr<const net::Router> router,
                                            net::HttpServerOptions options);

}  // namespace nilvo::signal_server
