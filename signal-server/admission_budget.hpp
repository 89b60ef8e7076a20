#pragma once
// The hub's admission within a bounded share of each of its threads' time.
//
// A flood of connections that never become clients (accepts, requests never finished, HTTP/2
// connections without a whole request, WebSockets that never join, the sheds that make room for
// newcomers) costs processor time that the sessions the hub relays for need when processors are
// short. serve_hub serves the router as serve_http does, with the accept loop and every
// connection that has not yet sent a whole request (that passed the router's checks) on lanes
// of one runtime::TimeBudget over the caller's executor: while a session's work waits, together
// they take at most `share` of each thread's processor time per window; beyond it their work
// waits for the next window, on the same threads, so the sessions get the rest whatever the
// machine's priorities are. While no session's work waits (`conserving`), admission takes what
// the threads have free: a burst of real clients is not throttled as a flood is.
//
// A connection leaves the budget with its first whole request (net::serve_http calls
// runtime::leave_budget): a client's requests, uploads and HTTP/2 WebSockets are served at full
// speed. An HTTP/1.1 upgrade waits for its first message on a new lane among the connections
// (its 101, and its close at the join deadline when nothing came, count again), then moves to
// the session executor (the QUIC engine's I/O threads) as with serve_http, on a lane of the
// budget there until its session joins a room or subscribes to tag events
// (rendezvous/session.cpp), and those threads run with a short time slice (kSessionSlice), so a
// session woken while admission runs takes the processor at once.
//
// What a peer sends and receives, and every admission limit and refusal, stay as they are:
// admission work only waits while it has used its share and a session's work waits.
//
// Not the hub's way of serving yet (run_embedded_hub uses serve_http): on the bench (release,
// hub on two processors, a shared machine at load 22-42, single runs) it meets neither check in
// full. The load bench's 5,000 pairs: serve_hub 5.9 and 7.6 s against serve_http's 4.0 and
// 4.3 s beside it (before it was conserving, it left 817 pairs unconnected at 120 s). Under the
// attack the relay kept 0.92 (mixed) and 0.74 (ws) of its rate before, but a new pair took up
// to 5.1 s (mixed; ws 1.4 s); not conserving, mixed, 0.95 and 2.1 s. An accept loop outside the
// budget did not shorten the newcomers' wait (5.8 s). Before the attack the relay ran at
// 137-223 MiB/s with the sessions' short slice, 9-86 without (its spread on this machine, not
// only the slice); the check's 0.8 is of that. The bench runs it with
// NILVO_BENCH_ADMISSION_BUDGET=1 (NILVO_BENCH_ADMISSION_CONSERVING=0 for the other form).

#include "net/http_server.hpp"
#include "runtime/time_budget.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

namespace nilvo::signal_server {

// Measured on the attack bench (hub on two processors, mixed form; the relayed pair's 5th
// percentile second during the attack against its median before): a 20 ms window, 0.36 (the
// flood's bursts held a woken session back); 0.5 ms, 0.37; 0.5 ms with a yield after each
// handler, 0.67 but new pairs in 11.7 s, then with turns by address 0.75 and new pairs in 0.6 s
// (a share of 0.15 in place of 0.25: 0.52, no better within the machine's spread).
struct AdmissionBudget {
  std::chrono::microseconds window{500};
  double share = 0.25;     // of each thread's time in each window
  bool yield = true;       // runtime::TimeBudget::Options::yield
  bool conserving = true;  // runtime::TimeBudget::Options::conserving
};

// The time slice of the sessions' threads under serve_hub (runtime::set_this_thread_slice).
inline constexpr std::chrono::microseconds kSessionSlice{100};

// The hub's budget over the threads of `ex` (unstranded).
std::shared_ptr<runtime::TimeBudget> admission_budget(boost::asio::any_io_executor ex, AdmissionBudget settings = {});

// Ends when the listener fails for good (as serve_http). Without `budget`, one of the defaults
// over the caller's executor.
boost::asio::awaitable<void> serve_hub(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const net::Router> router,
                                       net::HttpServerOptions options,
                                       std::shared_ptr<runtime::TimeBudget> budget = nullptr);

}  // namespace nilvo::signal_server
