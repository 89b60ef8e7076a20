// Throughput of the QUIC links on loopback beside a plain TCP copy, measured in the same run.
//
//   quic_link_bench [GiB]        (default 4; NILVO_BENCH_GIB also works)
//
// Each case runs the receiving side in a child process so that the CPU time of both sides can
// be told apart: plain TCP (one connection), one QuicLink (4 streams), and a BondedQuicConn of
// 4 subflows over 127.0.0.1..127.0.0.4 (one stream per subflow). The QUIC cases run twice: with
// NILVO_MTU_CEIL unset (the default bound, 1452) and with NILVO_MTU_CEIL=9188; on loopback the
// path size is known, so the bound is the packet size. Each row names the UDP payload size the
// sender used.

#include "transport/quic/io_thread.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/events.hpp"
#include "transport/bonded.hpp"
#include "transport/byte_stream.hpp"
#include "transport/cert.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic_link.hpp"

namespace asio = boost::asio;
using namespace nilvo;
using namespace nilvo::transport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 1 << 20;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Pipe {
  int fd[2];
  Pipe() {
    if (pipe(fd) != 0) std::abort();
  }
  void put(const std::string& s) {
    std::string line = s + "\n";
    (void)!write(fd[1], line.data(), line.size());
  }
  std::string get() {
    std::string out;
    char c;
    while (read(fd[0], &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
  }
};

struct Result {
  double seconds = 0;
  double sender_cpu = 0;
  double receiver_cpu = 0;
  std::size_t udp_payload = 0;  // largest UDP payload the sender's connections used (QUIC)
};

// Runs `receiver` in a child (it reports its port(s) on `to_parent`, then its CPU seconds once
// done) and `sender` here; the clock runs from the sender's start to the receiver's report.
template <class Rx, class Tx>
Result run_case(Rx receiver, Tx sender) {
  Pipe to_parent;
  const pid_t pid = fork();
  if (pid == 0) {
    const double c0 = cpu_seconds();
    receiver(to_parent, [&] { return cpu_seconds() - c0; });
    _exit(0);
  }
  const std::string ports = to_parent.get();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  sender(ports);
  const std::string rx_cpu = to_parent.get();
  const auto t1 = Clock::now();
  Result r;
  r.sender_cpu = cpu_seconds() - c0;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.receiver_cpu = std::atof(rx_cpu.c_str());
  int status = 0;
  waitpid(pid, &status, 0);
  return r;
}

// --- TCP --------------------------------------------------------------------------------------

Result tcp_case(std::uint64_t total) {
  auto rx = [total](Pipe& p, auto cpu) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 1);
    socklen_t len = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    p.put(std::to_string(ntohs(a.sin_port)));
    int s = accept(ls, nullptr, nullptr);
    std::vector<char> buf(kChunk);
    std::uint64_t got = 0;
    while (got < total) {
      ssize_t n = read(s, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    p.put(fmt::format("{}", cpu()));
    close(s);
    close(ls);
  };
  auto tx = [total](const std::string& port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    std::vector<char> buf(kChunk, 'x');
    std::uint64_t sent = 0;
    while (sent < total) {
      ssize_t n = write(s, buf.data(), std::min<std::uint64_t>(buf.size(), total - sent));
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
    close(s);
  };
  return run_case(rx, tx);
}

// --- QUIC -------------------------------------------------------------------------------------

struct Certs {
  LocalCert server, client;
};

asio::awaitable<void> drain(LinkReader& r, std::atomic<std::uint64_t>& got) {
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n || *n == 0) co_return;
    got += *n;
  }
}

asio::awaitable<void> pump(LinkWriter& w, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(kChunk, 0x5a);
  while (bytes > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buf.size()));
    auto r = co_await write_all(w, std::span<const std::uint8_t>(buf.data(), n));
    if (!r) {
      std::fprintf(stderr, "write failed: %s\n", r.error().text.c_str());
      co_return;
    }
    bytes -= n;
  }
  (void)co_await w.finish();
}

// The receiving side of both QUIC cases: `subflows` server endpoints on 127.0.0.1.., one link
// (plain for 1, bonded listener otherwise), every stream drained until `total` bytes arrived.
void quic_receiver(const Certs& certs, std::uint64_t total, std::size_t subflows, Pipe& p,
                   auto cpu) {
  transport::quic::Engine quic_engine;  // the QUIC I/O threads, as the programs have them
  quic_engine.install();
  runtime::Runtime rt;
  std::vector<quic::Endpoint> eps;
  std::string ports;
  for (std::size_t i = 0; i < subflows; ++i) {
    auto cfg = quic::quic_server_config(certs.server, certs.client.fingerprint);
    auto ep = quic::Endpoint::bind_udp(
        rt.executor(), quic::UdpEndpoint(asio::ip::make_address(fmt::format("127.0.0.{}", i + 1)), 0), *cfg);
    if (!ep) std::abort();
    ports += fmt::format("{} ", ep->local_endpoint().port());
    eps.push_back(*ep);
  }
  p.put(ports);
  std::atomic<std::uint64_t> got{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    std::vector<quic::Connection> conns;
    for (auto& ep : eps) {
      auto c = co_await ep.accept();
      if (!c) std::abort();
      conns.push_back(*c);
    }
    std::shared_ptr<Link> link;
    if (subflows == 1) {
      link = std::make_shared<QuicLink>(conns[0], eps[0]);
    } else {
      link = bonded_listener(rt.executor(), conns, eps);
    }
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> readers;
    while (got.load() < total) {
      auto s = co_await link->accept_bi();
      if (!s) break;
      auto keep = std::make_shared<BiStream>(std::move(*s));
      readers.push_back(asio::co_spawn(ex, [keep, &got]() -> asio::awaitable<void> {
        co_await drain(*keep->reader, got);
      }, asio::use_future));
      if (readers.size() == 4) break;
    }
    for (auto& f : readers) {
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer t(ex, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    link->close(0, {});
    link.reset();
    conns.clear();
    // Let the close reach the sender before this process goes away.
    for (auto& ep : eps) co_await ep.wait_idle();
  }());
  p.put(fmt::format("{}", cpu()));
}

// Returns the largest UDP payload size of the sender's connections.
std::size_t quic_sender(const Certs& certs, std::uint64_t total, std::size_t subflows,
                        const std::string& ports) {
  transport::quic::Engine quic_engine;  // the QUIC I/O threads, as the programs have them
  quic_engine.install();
  runtime::Runtime rt;
  std::vector<std::uint16_t> port_list;
  for (std::size_t pos = 0; pos < ports.size();) {
    auto sp = ports.find(' ', pos);
    port_list.push_back(static_cast<std::uint16_t>(std::stoi(ports.substr(pos, sp - pos))));
    pos = sp + 1;
  }
  std::size_t payload = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    std::vector<quic::Connection> conns;
    std::vector<quic::Endpoint> eps;
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < subflows; ++i) {
      const auto addr = asio::ip::make_address(fmt::format("127.0.0.{}", i + 1));
      auto ep = quic::Endpoint::bind_udp(rt.executor(), quic::UdpEndpoint(addr, 0));
      if (!ep) std::abort();
      auto cfg = quic::quic_client_config(certs.client, certs.server.fingerprint);
      auto c = co_await ep->connect(quic::UdpEndpoint(addr, port_list[i]), *cfg);
      if (!c) {
        std::fprintf(stderr, "connect: %s\n", c.error().c_str());
        std::abort();
      }
      conns.push_back(*c);
      eps.push_back(*ep);
      labels.push_back(addr.to_string());
    }
    std::shared_ptr<Link> link;
    if (subflows == 1) {
      link = std::make_shared<QuicLink>(conns[0], eps[0]);
    } else {
      link = bonded_dialer(conns, eps, labels);
    }
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> writers;
    for (int i = 0; i < 4; ++i) {
      auto s = co_await open_bi_inner(*link);
      if (!s) std::abort();
      auto keep = std::make_shared<SlottedBiStream>(std::move(*s));
      writers.push_back(asio::co_spawn(ex, [keep, total]() -> asio::awaitable<void> {
        co_await pump(*keep->writer, total / 4);
      }, asio::use_future));
    }
    for (auto& f : writers) {
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer t(ex, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    if (std::getenv("NILVO_BENCH_STATS")) {
      for (auto& c : conns) {
        auto st = c.stats();
        std::fprintf(stderr,
                     "  subflow: srtt %.3f ms, min_rtt %.3f ms, cwnd %llu, in flight %llu, mtu %zu, "
                     "%llu packets in %llu batches\n",
                     st.smoothed_rtt.count() / 1e6, st.min_rtt.count() / 1e6,
                     static_cast<unsigned long long>(st.cwnd),
                     static_cast<unsigned long long>(st.bytes_in_flight), st.max_udp_payload,
                     static_cast<unsigned long long>(st.packets_sent),
                     static_cast<unsigned long long>(st.send_batches));
      }
    }
    for (auto& c : conns) payload = std::max(payload, c.stats().max_udp_payload);
    // The receiver closes the link once it has everything.
    co_await link->closed();
  }());
  return payload;
}

Result quic_case(const Certs& certs, std::uint64_t total, std::size_t subflows) {
  std::size_t payload = 0;
  Result r = run_case(
      [&](Pipe& p, auto cpu) { quic_receiver(certs, total, subflows, p, cpu); },
      [&](const std::string& ports) { payload = quic_sender(certs, total, subflows, ports); });
  r.udp_payload = payload;
  return r;
}

// Sets NILVO_MTU_CEIL for the cases run in its scope (the receiver child inherits it); null
// unsets it. The previous value comes back afterwards.
class MtuCeil {
 public:
  explicit MtuCeil(const char* value) {
    if (const char* old = std::getenv("NILVO_MTU_CEIL")) old_ = old;
    if (value != nullptr) {
      setenv("NILVO_MTU_CEIL", value, 1);
    } else {
      unsetenv("NILVO_MTU_CEIL");
    }
  }
  ~MtuCeil() {
    if (old_) {
      setenv("NILVO_MTU_CEIL", old_->c_str(), 1);
    } else {
      unsetenv("NILVO_MTU_CEIL");
    }
  }

 private:
  std::optional<std::string> old_;
};

void print(const std::string& name, const Result& r, std::uint64_t total, double tcp_gbps) {
  const double gib = static_cast<double>(total) / double(1u << 30);
  const double gbps = static_cast<double>(total) * 8 / r.seconds / 1e9;
  const std::string payload = r.udp_payload > 0 ? fmt::format("{:5} B", r.udp_payload) : "    -  ";
  std::printf("%-42s %8.2f s %8.2f Gbit/s %7.1f%% of TCP  UDP payload %s  CPU/GiB: sender %6.3f s, "
              "receiver %6.3f s\n",
              name.c_str(), r.seconds, gbps, tcp_gbps > 0 ? 100 * gbps / tcp_gbps : 100.0,
              payload.c_str(), r.sender_cpu / gib, r.receiver_cpu / gib);
}

}  // namespace

int main(int argc, char** argv) {
  const auto printing = nilvo::runtime::print_events_to_stderr();
  double gib = 4;
  if (const char* e = std::getenv("NILVO_BENCH_GIB")) gib = std::atof(e);
  if (argc > 1) gib = std::atof(argv[1]);
  const auto total = static_cast<std::uint64_t>(gib * double(1u << 30)) / (4 * kChunk) * (4 * kChunk);
  auto s = self_signed_cert();
  auto c = self_signed_cert();
  if (!s || !c) return 1;
  Certs certs{*s, *c};
  // NILVO_BENCH_CASES: a subset of "tcp,single,bonded" (all by default).
  const std::string cases = std::getenv("NILVO_BENCH_CASES") ? std::getenv("NILVO_BENCH_CASES") : "tcp,single,bonded";
  auto want = [&](const char* name) { return cases.find(name) != std::string::npos; };
  std::printf("quic_link_bench: %.2f GiB per case, loopback\n", gib);
  double tcp_gbps = 0;
  if (want("tcp")) {
    const Result tcp = tcp_case(total);
    tcp_gbps = static_cast<double>(total) * 8 / tcp.seconds / 1e9;
    print("TCP (1 connection)", tcp, total, 0);
  }
  // The default bound first, then the largest one the setting allows.
  for (const char* ceil : {static_cast<const char*>(nullptr), "9188"}) {
    MtuCeil env(ceil);
    const std::string tag = ceil != nullptr ? fmt::format("NILVO_MTU_CEIL={}", ceil)
                                            : std::string("NILVO_MTU_CEIL unset");
    Result single, bonded;
    if (want("single")) {
      single = quic_case(certs, total, 1);
      print("QuicLink (4 streams), " + tag, single, total, tcp_gbps);
    }
    if (want("bonded")) {
      bonded = quic_case(certs, total, 4);
      print("Bonded (4 subflows), " + tag, bonded, total, tcp_gbps);
    }
    if (single.seconds > 0 && bonded.seconds > 0) {
      std::printf("bonded / single, %s: %.2fx\n", tag.c_str(), single.seconds / bonded.seconds);
    }
  }
  return 0;
}
