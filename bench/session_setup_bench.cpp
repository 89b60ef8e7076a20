// Time to first link of the direct QUIC route on loopback: two peers in this process meet on an
// in-process hub and connect through connect_session (ICE on 127.0.0.1, pinned TLS, the SAS
// commitment). Prints every set-up and the median of them.
//
//   session_setup_bench [runs]        (default 20)

#include "transport/quic/io_thread.hpp"
#include "agent/session/connect.hpp"
#include "bench/support/local_hub.hpp"
#include "net/http_server.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/hub.hpp"
#include "transport/cert.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace nilvo;
using namespace std::chrono_literals;

// Starts one loopback hub, then runs the set-ups one after another against it, each with two peers
// spawned on a shared four-thread runtime. A set-up that fails or takes another route ends the
// program with status 1, so the summary covers only complete runs.
int main(int argc, char** argv) {
  const auto printing = nilvo::runtime::print_events_to_stderr();
  // atoi gives 0 for text that is no number, so "abc", "0" and "-5" all mean one run; ms is
  // therefore never empty at the median.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  auto setup = bench::start_session_bench();
  if (!setup) {
    fmt::print(stderr, "{}\n", setup.error());
    return 1;
  }
  auto& hub = setup->hub;
  const std::string url = hub->url;
  const transport::LocalCert* a = &setup->certs.first;
  const transport::LocalCert* b = &setup->certs.second;
  const agent::LadderTimings& timings = setup->timings;
  agent::ConnConfig c;
  c.transport = agent::TransportKind::Quic;
  c.no_fallback = true;

  // Declared before rt, so it is destroyed after it.
  transport::quic::Engine quic_engine;  // the QUIC I/O threads, as the programs have them
  quic_engine.install();
  runtime::Runtime rt(runtime::Runtime::Options{4});
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    // Both peers use the same code, and the run index keeps it distinct from earlier set-ups on
    // this hub: process 4711, run 3 gives SETUPBENCH4711X3QZWKPLMRTVNB.
    const std::string code = fmt::format("SETUPBENCH{}X{}QZWKPLMRTVNB", ::getpid(), i);
    const auto start = std::chrono::steady_clock::now();
    // Both peers are spawned before either is joined, because each needs the other to connect.
    auto s = rt.spawn(agent::connect_session(c, url, code, *a, std::nullopt, 0, timings));
    auto r = rt.spawn(agent::connect_session(c, url, code, *b, std::nullopt, 1, timings));
    auto sl = rt.block_on(s.join());
    auto rl = rt.block_on(r.join());
    // Read after both joins, so the slower peer sets the figure.
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The outer result is the join's, the inner one connect_session's; the outer is tested first
    // so an empty one is not dereferenced.
    if (!sl || !*sl || !rl || !*rl) {
      fmt::print(stderr, "set-up {} failed: {}\n", i, sl && !*sl ? sl->error().text : (rl && !*rl ? rl->error().text : "aborted"));
      return 1;
    }
    if (agent::route_label(**sl) != "quic-direct") {
      fmt::print(stderr, "set-up {} took route {}\n", i, agent::route_label(**sl));
      return 1;
    }
    ms.push_back(took);
    fmt::print("set-up {:2}: {:7.1f} ms\n", i, took);
    (*sl)->link->close(0, {});
    (*rl)->link->close(0, {});
  }
  std::sort(ms.begin(), ms.end());
  // With 20 runs this averages ms[9] and ms[10]; with 5 it takes ms[2].
  const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  fmt::print("time to first link (quic-direct, loopback): median {:.1f} ms over {} set-ups (min {:.1f}, max {:.1f}); target < 300 ms\n",
             median, ms.size(), ms.front(), ms.back());
  hub->rt.stop();
  hub->rt.join();
  return 0;
}
