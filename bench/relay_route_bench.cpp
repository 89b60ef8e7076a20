// Throughput of QUIC over the hub's WebSocket relay on loopback: two peers in this process meet
// on an in-process hub, connect through connect_session on the relay route ("ws-relay") and move
// bytes over one stream. Prints MB/s for every run and the median.
//
//   relay_route_bench [MiB per run] [runs]        (default 64 MiB, 3 runs)
//
// RELAY_BENCH_THREADS sets the peers' runtime threads (default 4; the hub has 2 of its own).
// The sender's QUIC figures (smoothed and smallest RTT, window) follow every run: on this route
// the window stays near 2.89 x delivery rate x smallest RTT, so the rate is window / RTT.

#include "transport/quic/io_thread.hpp"
#include "agent/session/connect.hpp"
#include "bench/support/local_hub.hpp"
#include "net/http_server.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/hub.hpp"
#include "runtime/task.hpp"
#include "transport/cert.hpp"
#include "transport/quic/connection.hpp"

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

namespace {

// Writes `total` bytes on a new stream of `a` and reads them on `b`; the seconds it took, or an error.
asio::awaitable<std::expected<double, std::string>> move_bytes(transport::LinkPtr a, transport::LinkPtr b,
                                                                std::size_t total) {
  auto start = std::chrono::steady_clock::now();
  auto opened = co_await a->open_bi();
  if (!opened) co_return std::unexpected("open: " + opened.error());
  auto writer = std::move(opened->writer);
  auto writing = [](transport::LinkWriterPtr w, std::size_t total) -> asio::awaitable<bool> {
    std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
    std::size_t left = total;
    while (left > 0) {
      std::span<const std::uint8_t> part(chunk.data(), std::min(left, chunk.size()));
      auto wrote = co_await w->write(part);
      if (!wrote) co_return false;
      left -= *wrote;
    }
    auto finishing = w->finish();
    co_return static_cast<bool>(co_await std::move(finishing));
  };
  auto ex = co_await asio::this_coro::executor;
  auto write_task = runtime::spawn(ex, writing(std::move(writer), total));
  auto accepted = co_await b->accept_bi();
  if (!accepted) co_return std::unexpected("accept: " + accepted.error());
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t got_total = 0;
  for (;;) {
    auto got = co_await accepted->reader->read(buf);
    if (!got) co_return std::unexpected(std::string("read failed"));
    if (*got == 0) break;
    got_total += *got;
  }
  auto wrote = co_await write_task.join();
  if (!wrote || !*wrote) co_return std::unexpected(std::string("write failed"));
  if (got_total != total) co_return std::unexpected(fmt::format("got {} of {} bytes", got_total, total));
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto printing = nilvo::runtime::print_events_to_stderr();
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 64;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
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
  c.relay = true;

  const char* threads_env = std::getenv("RELAY_BENCH_THREADS");
  transport::quic::Engine quic_engine;  // the QUIC I/O threads, as the programs have them
  quic_engine.install();
  runtime::Runtime rt(runtime::Runtime::Options{threads_env ? static_cast<std::size_t>(std::max(1, std::atoi(threads_env))) : 4});
  std::vector<double> rates;
  for (int i = 0; i < runs; ++i) {
    const std::string code = fmt::format("RELAYBENCH{}X{}QZWKPLMRTVNB", ::getpid(), i);
    auto s = rt.spawn(agent::connect_session(c, url, code, *a, std::nullopt, 0, timings));
    auto r = rt.spawn(agent::connect_session(c, url, code, *b, std::nullopt, 1, timings));
    auto sl = rt.block_on(s.join());
    auto rl = rt.block_on(r.join());
    if (!sl || !*sl || !rl || !*rl) {
      fmt::print(stderr, "set-up {} failed: {}\n", i, sl && !*sl ? sl->error().text : (rl && !*rl ? rl->error().text : "aborted"));
      return 1;
    }
    if (agent::route_label(**sl) != "ws-relay") {
      fmt::print(stderr, "set-up {} took route {}\n", i, agent::route_label(**sl));
      return 1;
    }
    const std::size_t total = mib << 20;
    auto took = rt.block_on(move_bytes((*sl)->link, (*rl)->link, total));
    if (!took) {
      fmt::print(stderr, "run {}: {}\n", i, took.error());
      return 1;
    }
    const double rate = static_cast<double>(total) / 1e6 / *took;
    rates.push_back(rate);
    fmt::print("run {:2}: {} MiB in {:6.2f} s = {:7.1f} MB/s\n", i, mib, *took, rate);
    if (auto q = transport::quic_connection(*(*sl)->link)) {
      auto st = q->stats();
      fmt::print("        sender: srtt {} us, min rtt {} us, cwnd {}, packets {}, udp payload {}\n",
                 st.smoothed_rtt.count() / 1000, st.min_rtt.count() / 1000, st.cwnd, st.packets_sent,
                 st.max_udp_payload);
    }
    (*sl)->link->close(0, {});
    (*rl)->link->close(0, {});
  }
  std::sort(rates.begin(), rates.end());
  fmt::print("quic over the ws relay (loopback): median {:.1f} MB/s over {} runs (min {:.1f}, max {:.1f})\n",
             rates[rates.size() / 2], rates.size(), rates.front(), rates.back());
  hub->rt.stop();
  hub->rt.join();
  return 0;
}
