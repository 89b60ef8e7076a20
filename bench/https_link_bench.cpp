// HTTPS link throughput over loopback, side by side with a plain TCP copy of the same bytes.
//
//   https_link_bench [GiB=4] [streams=1,8] [chunk_KiB=1024] [modes=tcp,link,warm,relay,copy]
//
// For each stream count: plain TCP (that many connections); one direct HttpsLink carrying chunk
// frames on that many freshly dialed data streams ("link"); a direct link whose streams come
// from the warm pool, dialed ahead by start_background_tasks ("warm"); and the link through the
// hub's TCP relay with the rate cap off, spliced in the kernel as the hub runs it ("relay") and
// copied through user space for comparison ("relaycopy"). The receiver reads raw bytes and
// counts them. Beside each rate the process's CPU time per GiB moved (user + system, all
// threads: both peers, and the relay when relayed) shows the cost per byte, which a machine
// loaded by other work disturbs less than the rate.

#include "runtime/named_thread.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/events.hpp"
#include "signal-server/rendezvous/relay_tcp.hpp"
#include "transport/cert.hpp"
#include "transport/frame.hpp"
#include "transport/https_dial.hpp"
#include "transport/https_listener.hpp"
#include "transport/tls.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace nilvo;
using namespace nilvo::transport;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuf = 1 << 20;

struct Runtime {
  asio::io_context io;
  std::vector<nilvo::runtime::NamedThread> threads;
  explicit Runtime(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads.emplace_back("bench-worker", [this] {
      auto g = asio::make_work_guard(io);
      io.run();
    });
  }
  ~Runtime() {
    io.stop();
    for (auto& t : threads) (void)t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

double gib_per_s(std::uint64_t bytes, double secs) { return bytes / secs / (1024.0 * 1024 * 1024); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// A run's rate and the CPU seconds it took per GiB.
struct Figures {
  double rate = 0;
  double cpu_per_gib = 0;
};

template <class F>
Figures measure(std::uint64_t total, F&& run) {
  const double c0 = cpu_seconds();
  const double rate = run();
  return {rate, (cpu_seconds() - c0) / (static_cast<double>(total) / (1024.0 * 1024 * 1024))};
}

// --- plain TCP ------------------------------------------------------------------------------

double plain_tcp(Runtime& rt, std::uint64_t total, std::size_t streams, std::size_t chunk) {
  tcp::acceptor acc(rt.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto ep = acc.local_endpoint();
  const std::uint64_t per = total / streams;
  std::vector<std::future<std::uint64_t>> recv;
  std::vector<std::future<void>> send;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < streams; ++i) {
    recv.push_back(asio::co_spawn(
        asio::make_strand(rt.io),
        [](tcp::acceptor* acc) -> asio::awaitable<std::uint64_t> {
          auto s = co_await acc->async_accept(asio::use_awaitable);
          tune_tcp_socket(s, false);
          std::vector<std::uint8_t> buf(kReadBuf);
          std::uint64_t got = 0;
          for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
            if (ec) break;
            got += n;
          }
          co_return got;
        }(&acc),
        asio::use_future));
  }
  for (std::size_t i = 0; i < streams; ++i) {
    send.push_back(asio::co_spawn(
        asio::make_strand(rt.io),
        [](tcp::endpoint ep, std::uint64_t per, std::size_t chunk) -> asio::awaitable<void> {
          tcp::socket s(co_await asio::this_coro::executor);
          co_await s.async_connect(ep, asio::use_awaitable);
          tune_tcp_socket(s, false);
          std::vector<std::uint8_t> payload(chunk, 0x5a);
          std::uint64_t sent = 0;
          while (sent < per) {
            const std::size_t n = std::min<std::uint64_t>(chunk, per - sent);
            co_await asio::async_write(s, asio::buffer(payload.data(), n), asio::use_awaitable);
            sent += n;
          }
          s.shutdown(tcp::socket::shutdown_send);
        }(ep, per, chunk),
        asio::use_future));
  }
  for (auto& f : send) f.get();
  std::uint64_t got = 0;
  for (auto& f : recv) got += f.get();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (got != per * streams) std::fprintf(stderr, "plain tcp: short read\n");
  return gib_per_s(got, secs);
}

// --- HttpsLink ------------------------------------------------------------------------------

struct Peers {
  LocalCert a, b;
  TlsConfigPtr server, client;
  SessionToken token{};
  Peers() {
    a = *self_signed_cert();
    b = *self_signed_cert();
    server = *tls_server_config(a, b.fingerprint);
    client = *tls_client_config(b, a.fingerprint);
    token.fill(9);
  }
};

std::pair<std::shared_ptr<HttpsLink>, std::shared_ptr<HttpsLink>> make_link(
    Runtime& rt, Peers& p, std::optional<tcp::endpoint> relay) {
  // A fresh token per link: the relay does not notice parked connections of an earlier link
  // that went away, and would pair a new dialer of the same token with one of them.
  p.token[0]++;
  auto [ctx, rx] = https_accept_channels(rt.io.get_executor());
  std::vector<runtime::Task<void>> tasks;
  tcp::endpoint target;
  if (relay) {
    for (std::size_t i = 0; i < kRelayParkTasks; ++i)
      tasks.push_back(runtime::spawn(rt.io.get_executor(),
                                     park_at_relay(*relay, p.token, p.server, ctx)));
    target = *relay;
  } else {
    auto acc = https_listener_bind(rt.io.get_executor(), 0);
    target = tcp::endpoint(asio::ip::make_address("127.0.0.1"), acc->local_endpoint().port());
    tasks.push_back(runtime::spawn(rt.io.get_executor(),
                                   https_accept_loop(std::move(*acc), p.server, ctx, p.token)));
  }
  ctx.reset();
  auto pending = asio::co_spawn(
      rt.io, await_control_connection(std::move(tasks), p.b.fingerprint, std::move(rx), !relay),
      asio::use_future);
  HttpsDialInput in;
  in.token = p.token;
  in.peer_fingerprint = p.a.fingerprint;
  in.target = target;
  in.via_relay = relay.has_value();
  auto d = rt.run(dial_https_link(in, p.client));
  if (!d) {
    std::fprintf(stderr, "dial failed: %s\n", d.error().c_str());
    std::exit(1);
  }
  auto l = pending.get();
  return {*d, *l};
}

double link_run(Runtime& rt, const std::shared_ptr<HttpsLink>& dialer,
                const std::shared_ptr<HttpsLink>& listener, std::uint64_t total,
                std::size_t streams, std::size_t chunk) {
  // Control streams first, as a transfer does.
  auto ctl = rt.run(dialer->open_bi());
  auto lctl = rt.run(listener->accept_bi());
  (void)ctl;
  (void)lctl;
  const std::uint64_t per = total / streams;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<std::uint64_t>> recv;
  std::vector<std::future<bool>> send;
  for (std::size_t i = 0; i < streams; ++i) {
    recv.push_back(asio::co_spawn(
        rt.io,
        [](std::shared_ptr<HttpsLink> listener) -> asio::awaitable<std::uint64_t> {
          auto s = co_await listener->accept_bi();
          if (!s) co_return 0;
          std::vector<std::uint8_t> buf(kReadBuf);
          std::uint64_t got = 0;
          for (;;) {
            auto n = co_await s->reader->read(buf);
            if (!n || *n == 0) break;
            got += *n;
          }
          co_return got;
        }(listener),
        asio::use_future));
    send.push_back(asio::co_spawn(
        rt.io,
        [](std::shared_ptr<HttpsLink> dialer, std::uint64_t per,
           std::size_t chunk) -> asio::awaitable<bool> {
          auto s = co_await dialer->open_bi_inner();
          if (!s) co_return false;
          std::vector<std::uint8_t> payload(chunk, 0xa5);
          ChunkValue value{};
          std::uint64_t sent = 0;
          for (std::uint64_t idx = 0; sent < per; ++idx) {
            const std::size_t n = std::min<std::uint64_t>(chunk, per - sent);
            if (!co_await write_chunk_frame(*s->writer, idx, value,
                                            std::span<const std::uint8_t>(payload.data(), n)))
              co_return false;
            sent += n;
          }
          co_return static_cast<bool>(co_await s->writer->finish());
        }(dialer, per, chunk),
        asio::use_future));
  }
  bool ok = true;
  for (auto& f : send) ok = f.get() && ok;
  std::uint64_t got = 0;
  for (auto& f : recv) got += f.get();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!ok) std::fprintf(stderr, "link: a sender failed\n");
  return gib_per_s(got, secs);  // frame headers included in the byte count
}

// A direct link whose data streams come from the warm pool: start_background_tasks(streams),
// then wait (at most 10 s) until that many connections are pooled.
double warm_run(Runtime& rt, Peers& p, std::uint64_t total, std::size_t streams,
                std::size_t chunk) {
  auto [d, l] = make_link(rt, p, std::nullopt);
  d->start_background_tasks(streams);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (d->warm_pool_size() < std::min(streams, kWarmPoolCapacity) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (d->warm_pool_size() < std::min(streams, kWarmPoolCapacity))
    std::fprintf(stderr, "warm pool: only %zu of %zu connections pooled\n", d->warm_pool_size(),
                 streams);
  return link_run(rt, d, l, total, streams, chunk);
}

std::vector<std::size_t> parse_list(const char* s) {
  std::vector<std::size_t> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoul(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto printing = nilvo::runtime::print_events_to_stderr();
  const double gib = argc > 1 ? std::atof(argv[1]) : 4.0;
  const auto stream_counts = parse_list(argc > 2 ? argv[2] : "1,8");
  const std::size_t chunk = (argc > 3 ? std::stoul(argv[3]) : 1024) * 1024;
  const std::string modes = argc > 4 ? argv[4] : "tcp,link,warm,relay,copy";
  const auto total = static_cast<std::uint64_t>(gib * 1024 * 1024 * 1024);
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());

  Runtime rt(threads);
  Peers peers;
  // Two relays with the cap off: the one the hub runs (kernel splice) and one that copies
  // through user space, for comparison.
  auto start_relay = [&](bool splice) {
    tcp::acceptor acc(rt.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto ep = acc.local_endpoint();
    signal_server::RelayTcpLimits lim;
    lim.rate = 0.0;
    lim.kernel_splice = splice;
    asio::co_spawn(rt.io, signal_server::relay_tcp_accept(std::move(acc), lim), asio::detached);
    return ep;
  };
  const auto relay_ep = start_relay(true);
  const auto copy_relay_ep = start_relay(false);

  std::printf("https_link_bench: %.2f GiB per run, chunk %zu KiB, %u worker threads\n", gib,
              chunk / 1024, threads);
  std::printf("%7s %9s %9s %9s %9s %9s %8s %9s %10s %9s  %s\n", "streams", "tcp", "link",
              "warm", "relay", "relaycopy", "link/tcp", "warm/link", "relay/link", "copy/link",
              "CPU s/GiB: tcp link warm relay relaycopy   (rates in GiB/s)");
  const auto on = [&](const char* m) { return modes.find(m) != std::string::npos; };
  const auto direct = [&](std::optional<tcp::endpoint> relay, std::size_t streams) {
    auto [d, l] = make_link(rt, peers, relay);
    return measure(total, [&] { return link_run(rt, d, l, total, streams, chunk); });
  };
  const auto pct = [](const Figures& a, const Figures& b) {
    return a.rate > 0 && b.rate > 0 ? 100 * a.rate / b.rate : 0.0;
  };
  for (auto streams : stream_counts) {
    Figures tcp, link, warm, relay, copy;
    if (on("tcp")) tcp = measure(total, [&] { return plain_tcp(rt, total, streams, chunk); });
    if (on("link")) link = direct(std::nullopt, streams);
    if (on("warm"))
      warm = measure(total, [&] { return warm_run(rt, peers, total, streams, chunk); });
    if (on("relay")) relay = direct(relay_ep, streams);
    if (on("copy")) copy = direct(copy_relay_ep, streams);
    std::printf("%7zu %9.2f %9.2f %9.2f %9.2f %9.2f %7.0f%% %8.0f%% %9.0f%% %8.0f%%  %5.2f %5.2f %5.2f %5.2f %5.2f\n",
                streams, tcp.rate, link.rate, warm.rate, relay.rate, copy.rate, pct(link, tcp),
                pct(warm, link), pct(relay, link), pct(copy, link), tcp.cpu_per_gib,
                link.cpu_per_gib, warm.cpu_per_gib, relay.cpu_per_gib, copy.cpu_per_gib);
    std::fflush(stdout);
  }
  return 0;
}
