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
//
// Not the hub's way of serving (run_embedded_hub uses serve_http; serve_hub in
// admission_budget.hpp bounds admission's share of each thread's time without priorities): a lower priority is
// lower against every other program of the machine as well, not only against the hub's own
// sessions. On a busy shared machine (load 33 on 11 processors) the load test's 5,000 pairs
// came up in 13.4 s with serve_http and in 110 s, 1,799 failed, with this. The attack bench
// (hub on two processors) shows what it buys: the relayed pair's 5th percentile second against
// its median before, mixed form, 0.35 with serve_http, 0.34-0.46 at nice 10, 0.51 with the
// short slice; SCHED_IDLE in place of the nice value kept 0.88 but starved admission (a new
// pair 16.9 s). The bench runs it with NILVO_BENCH_ADMISSION_POOL=1.

#include "net/http_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace nilvo::signal_server {

// Measured on the attack bench (hub on two processors): nice 10 and 19 kept the relayed pair
// alike, 19 slowed new pairs (2.0 s against 1.1 s at 10); the short slice is what cut the
// waits of a woken session thread.
inline constexpr int kAdmissionNice = 10;
inline constexpr std::chrono::microseconds kAdmissionSlice{100};

// As many threads as the runtime has workers by default (NILVO_WORKER_THREADS).
std::size_t admission_thread_count();

// Moves a listening socket to `to` (a listener on the executor that is to accept); false when it
// cannot be moved and `from` still holds it.
bool move_listener(boost::asio::ip::tcp::acceptor& from, boost::asio::ip::tcp::acceptor& to);

// Every home `options.session_executor` gives (each of the QUIC engine's threads once, when the
// engine is installed; starts the engine's threads from the calling thread); none without it.
std::vector<boost::asio::any_io_executor> session_homes(const net::HttpServerOptions& options);

// Ends when the listener fails for good (as serve_http), after the pool's threads have left.
boost::asio::awaitable<void> serve_hub_http(boost::asio::ip::tcp::acceptor listener,
                                            std::shared_ptr<const net::Router> router,
                                            net::HttpServerOptions options);

}  // namespace nilvo::signal_server
