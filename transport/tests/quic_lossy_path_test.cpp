// A few MiB over a lossy, long path: two network namespaces of our own joined by the userspace
// link emulator of wan-pair.sh (one-way delay and random loss in both directions; root only).
// One row per congestion controller that NILVO_CC selects, over a plain QuicLink, and one row
// over a BondedQuicConn of three subflows on the same path: every stream arrives byte for byte.
//
// Only the sockets live in the namespaces (made by a thread that entered one); the runtime's
// threads stay where they are, so both peers run in this process.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fmt/format.h>
#include <thread>

#include "runtime/task.hpp"
#include "transport/bonded.hpp"
#include "transport/quic/tests/quic_fixture.hpp"
#include "transport/quic_link.hpp"

namespace nilvo::transport::quic::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAddrA = "10.99.0.1";  // the dialer's side
constexpr const char* kAddrB = "10.99.0.2";  // the listener's side

// tests/tools/wan/wan-pair.sh of the source tree (NILVO_WAN_PAIR_SCRIPT overrides).
fs::path wan_pair_script() {
  if (const char* v = std::getenv("NILVO_WAN_PAIR_SCRIPT"); v && *v) return v;
  return NILVO_WAN_PAIR_DEFAULT;
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Why the emulated path cannot be made here, or nullopt.
std::optional<std::string> path_unavailable() {
  if (::geteuid() != 0) return "the emulated path needs root (network namespaces, TUN devices)";
  if (!fs::exists(wan_pair_script())) return "wan-pair.sh not found at " + wan_pair_script().string();
  if (!fs::exists("/dev/net/tun")) return "no /dev/net/tun";
  if (shell("command -v ip >/dev/null 2>&1 && command -v cc >/dev/null 2>&1") != 0) {
    return "needs ip(8) and a C compiler for the link emulator";
  }
  const auto probe = fmt::format("nvq{}-probe", ::getpid());
  if (shell(fmt::format("ip netns add {0} >/dev/null 2>&1 && ip netns del {0}", probe)) != 0) {
    return "network namespaces cannot be made here (ip netns add refused)";
  }
  return std::nullopt;
}

void path_down(const std::string& name) {
  shell(fmt::format("bash '{}' down {} </dev/null >/dev/null 2>&1", wan_pair_script().string(), name));
  std::error_code ec;
  fs::remove(fs::path("/tmp") / ("wanem-" + name + ".log"), ec);
}

// Paths left behind by a test program that died ("nvq<pid>-<n>-a" of a process that is gone).
void remove_stale_paths() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    const std::string ns = e.path().filename().string();
    unsigned pid = 0;
    int n = 0;
    char side = 0;
    if (std::sscanf(ns.c_str(), "nvq%u-%d-%c", &pid, &n, &side) != 3 || side != 'a') continue;
    if (fs::exists(fmt::format("/proc/{}", pid))) continue;
    path_down(fmt::format("nvq{}-{}", pid, n));
  }
}

// The two namespaces and the emulator between them; the destructor tears them down.
class LossyPath {
 public:
  LossyPath(double one_way_ms, double loss) {
    static std::once_flag stale;
    std::call_once(stale, remove_stale_paths);
    static std::atomic<int> counter{0};
    name_ = fmt::format("nvq{}-{}", ::getpid(), counter.fetch_add(1));
    std::string tmpl = (fs::temp_directory_path() / "nilvo-lossy-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    scratch_ = tmpl;
    // The emulator's binary goes into our own folder, so parallel test programs never share one.
    const auto cmd = fmt::format(
        "WANEM_BIN='{}' bash '{}' up {} --delay-ms {} --loss {} --rate-mbit 1000 --queue-ms 100 "
        "</dev/null >/dev/null 2>'{}'",
        (scratch_ / "wanem").string(), wan_pair_script().string(), name_, one_way_ms, loss,
        (scratch_ / "up.log").string());
    if (shell(cmd) != 0) error_ = "wan-pair.sh up " + name_ + " failed";
  }
  ~LossyPath() {
    path_down(name_);
    std::error_code ec;
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }
  LossyPath(const LossyPath&) = delete;
  LossyPath& operator=(const LossyPath&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  std::string side_a() const { return name_ + "-a"; }
  std::string side_b() const { return name_ + "-b"; }

 private:
  std::string name_;
  fs::path scratch_;
  std::optional<std::string> error_;
};

// Runs fn on a fresh thread inside namespace `ns`.
template <class F>
std::expected<std::invoke_result_t<F>, std::string> in_namespace(const std::string& ns, F&& fn) {
  std::optional<std::expected<std::invoke_result_t<F>, std::string>> out;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const int rc = fd < 0 ? -1 : ::setns(fd, CLONE_NEWNET);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (rc != 0) {
      out.emplace(std::unexpected("setns " + ns + ": " + std::strerror(err)));
      return;
    }
    out.emplace(fn());
  });
  t.join();
  return std::move(*out);
}

struct Row {
  const char* name;
  const char* cc;  // NILVO_CC; nullptr: unset
  CongestionControl expect;
  std::size_t subflows;  // 0: a plain QuicLink
};

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

constexpr std::size_t kStreams = 4;
constexpr std::size_t kBytesPerStream = 1u << 20;
// Far above what a row takes (CUBIC, the slowest, about 12 s under the sanitizers).
constexpr auto kRowLimit = std::chrono::milliseconds(120000);

class LossyPathTest : public QuicPair, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    // Set before the runtime's threads exist, and read by the configurations made below.
    if (GetParam().cc) {
      ::setenv("NILVO_CC", GetParam().cc, 1);
    } else {
      ::unsetenv("NILVO_CC");
    }
    QuicPair::SetUp();
  }
  void TearDown() override {
    dialer_.reset();
    listener_.reset();
    control_ = {};
    QuicPair::TearDown();
    ::unsetenv("NILVO_CC");
  }

  Endpoint bind_in(const std::string& ns, const char* addr, std::optional<ServerConfig> server) {
    auto ep = in_namespace(ns, [&] {
      return Endpoint::bind_udp(ex(), UdpEndpoint(asio::ip::make_address(addr), 0), std::move(server));
    });
    EXPECT_TRUE(ep && *ep) << (ep ? ep->error() : ep.error());
    if (!ep || !*ep) return {};
    endpoints_.push_back(**ep);
    return **ep;
  }

  // One connection across the path: client endpoint in a, server endpoint in b.
  std::optional<std::pair<Pair, std::pair<Endpoint, Endpoint>>> connect_across(const LossyPath& path,
                                                                               const TransportConfig& t) {
    auto sep = bind_in(path.side_b(), kAddrB, server_config(client_cert_.fingerprint, t));
    auto cep = bind_in(path.side_a(), kAddrA, std::nullopt);
    if (!sep || !cep) return std::nullopt;
    auto cc = client_config(server_cert_.fingerprint, t);
    auto pair = run([&]() -> asio::awaitable<Pair> {
      auto c = co_await cep.connect(sep.local_endpoint(), cc);
      EXPECT_TRUE(c) << c.error();
      if (!c) co_return Pair{};
      auto s = co_await sep.accept();
      EXPECT_TRUE(s) << s.error();
      co_return Pair{*c, s ? *s : Connection{}};
    }());
    if (!pair.client || !pair.server) return std::nullopt;
    return std::pair{pair, std::pair{cep, sep}};
  }

  void make_links(const LossyPath& path) {
    const auto t = quic_transport_config();
    ASSERT_EQ(t.congestion, GetParam().expect);
    const std::size_t n = std::max<std::size_t>(GetParam().subflows, 1);
    for (std::size_t i = 0; i < n; ++i) {
      auto c = connect_across(path, t);
      ASSERT_TRUE(c);
      auto& [conns, eps] = *c;
      if (i == 0) control_ = conns.client;
      if (GetParam().subflows == 0) {
        dialer_ = std::make_shared<QuicLink>(conns.client, eps.first);
        listener_ = std::make_shared<QuicLink>(conns.server, eps.second);
      } else if (i == 0) {
        dialer_ = bonded_dialer({conns.client}, {eps.first}, {"lane0"});
        listener_ = bonded_listener(ex(), {conns.server}, {eps.second});
      } else {
        bond_subflow(std::static_pointer_cast<BondedQuicConn>(dialer_), conns.client, eps.first,
                     "lane" + std::to_string(i));
        bond_subflow(std::static_pointer_cast<BondedQuicConn>(listener_), conns.server, eps.second, "");
      }
    }
  }

  LinkPtr dialer_, listener_;
  Connection control_;  // the dialer's first connection
};

asio::awaitable<std::string> send_stream(LinkPtr link, std::vector<std::uint8_t> data) {
  auto s = co_await link->open_bi();
  if (!s) co_return "open: " + s.error();
  auto w = co_await write_all(*s->writer, data);
  if (!w) co_return "write: " + w.error().text;
  auto f = co_await s->writer->finish();
  if (!f) co_return "finish: " + f.error().text;
  // Wait for the peer's one-byte receipt, so that the link is not released under the data.
  std::uint8_t ack = 0;
  auto r = co_await read_exact(*s->reader, std::span(&ack, 1));
  if (!r) co_return "receipt: " + r.error().text;
  co_return "";
}

// Accepts one stream, reads it to its end, answers one byte; the bytes read.
asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> receive_stream(LinkPtr link) {
  auto s = co_await link->accept_bi();
  if (!s) co_return std::unexpected("accept: " + s.error());
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await s->reader->read(buf);
    if (!n) co_return std::unexpected("read: " + n.error().text);
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  const std::uint8_t ack = 1;
  auto w = co_await write_all(*s->writer, std::span(&ack, 1));
  if (!w) co_return std::unexpected("receipt: " + w.error().text);
  (void)co_await s->writer->finish();
  co_return got;
}

// Sends every payload on its own stream and checks what the peer read: "" when every stream
// arrived byte for byte, else what went wrong.
asio::awaitable<std::string> carry(LinkPtr dialer, LinkPtr listener,
                                   const std::vector<std::vector<std::uint8_t>>& payloads) {
  auto exec = co_await asio::this_coro::executor;
  std::vector<runtime::Task<std::string>> senders;
  std::vector<runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>>> receivers;
  // A stalled transfer is given up whole: its stream tasks go with it.
  struct AbortAll {
    decltype(senders)& s;
    decltype(receivers)& r;
    ~AbortAll() {
      for (auto& t : s) t.abort();
      for (auto& t : r) t.abort();
    }
  } abort_all{senders, receivers};
  // On the bonded link whichever stream opens first is the control stream (subflow 0).
  for (const auto& p : payloads) {
    senders.push_back(runtime::spawn(exec, send_stream(dialer, p)));
    receivers.push_back(runtime::spawn(exec, receive_stream(listener)));
  }
  std::string problems;
  std::vector<bool> seen(payloads.size(), false);
  for (auto& r : receivers) {
    auto got = co_await r.join();
    if (!got) co_return "receiver task ended early";
    if (!*got) {
      problems += got->error() + "; ";
      continue;
    }
    const auto& bytes = **got;
    if (bytes.empty() || bytes[0] >= payloads.size() || seen[bytes[0]]) {
      problems += fmt::format("a stream of {} bytes that was not sent; ", bytes.size());
      continue;
    }
    seen[bytes[0]] = true;
    if (bytes != payloads[bytes[0]]) {
      problems += fmt::format("stream {} differs ({} of {} bytes); ", bytes[0], bytes.size(), payloads[bytes[0]].size());
    }
  }
  for (auto& t : senders) {
    auto e = co_await t.join();
    if (!e) co_return "sender task ended early";
    if (!e->empty()) problems += *e + "; ";
  }
  co_return problems;
}

TEST_P(LossyPathTest, CarriesEveryByte) {
  if (auto why = path_unavailable()) GTEST_SKIP() << *why;
  LossyPath path(25, 0.01);  // 50 ms round trip, 1% loss each way
  ASSERT_FALSE(path.error()) << *path.error();
  make_links(path);
  ASSERT_TRUE(dialer_ && listener_);

  // Each stream starts with its index, so the receiver knows what it must hold.
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t i = 0; i < kStreams; ++i) {
    payloads.push_back(random_bytes(kBytesPerStream, static_cast<std::uint32_t>(100 + i)));
    payloads.back()[0] = static_cast<std::uint8_t>(i);
  }
  const auto started = std::chrono::steady_clock::now();
  auto out = run(with_timeout(carry(dialer_, listener_, payloads), kRowLimit));
  ASSERT_TRUE(out.has_value()) << "the transfer stalled for " << kRowLimit.count() << " ms";
  EXPECT_EQ(*out, "");
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto stats = control_.stats();
  std::fprintf(stderr, "[lossy] %s: %zu MiB in %.1f s (min rtt %.1f ms, %llu packets sent)\n", GetParam().name,
               kStreams * kBytesPerStream >> 20, secs, std::chrono::duration<double, std::milli>(stats.min_rtt).count(),
               static_cast<unsigned long long>(stats.packets_sent));
  // The packets really took the long path.
  EXPECT_GE(stats.min_rtt, 45ms);
  if (GetParam().subflows > 1) {
    // The data streams went round robin over the extra subflows.
    auto list = subflow_list(*dialer_);
    ASSERT_EQ(list.size(), GetParam().subflows);
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i].bytes, kBytesPerStream) << list[i].label;
  }
  dialer_->close(0, std::span<const std::uint8_t>{});
}

// DATAGRAM frames fill the window on a lossy path, then the rest of a stream follows: the sender
// must keep recovering (loss detection, probes) whatever the window holds, so that neither
// stalls. The sender first writes on the stream and holds it open, as the file sender's Hello
// does before its FEC lane's datagrams: a sender with no such stream stops for good when the
// window is cut below a flight of datagram packets whose tail and acknowledgements are lost, as
// the engine's datagram room says (seen once in some twenty runs: 15,285 bytes in flight over a
// window of 15,024, and nothing more sent).
class LossyDatagramTest : public LossyPathTest {};

TEST_P(LossyDatagramTest, DatagramsThenStreamKeepMoving) {
  if (auto why = path_unavailable()) GTEST_SKIP() << *why;
  LossyPath path(10, 0.02);  // 20 ms round trip, 2% loss each way
  ASSERT_FALSE(path.error()) << *path.error();
  const auto t = quic_transport_config();
  ASSERT_EQ(t.congestion, GetParam().expect);
  auto across = connect_across(path, t);
  ASSERT_TRUE(across);
  const Connection client = across->first.client;
  const Connection server = across->first.server;
  const std::size_t dgram = client.max_datagram_size();
  ASSERT_GT(dgram, 0u);
  constexpr std::size_t kDatagramBytes = 16u << 20;
  const auto payload = random_bytes(1u << 20, 7);

  auto sender = [&]() -> asio::awaitable<std::string> {
    auto s = co_await client.open_bi();
    if (!s) co_return "open: " + s.error();
    constexpr std::size_t kFirst = 64;
    auto first = co_await s->send.write_all(std::span<const std::uint8_t>(payload).first(kFirst));
    if (!first) co_return "write: " + first.error().text;
    const auto chunk = random_bytes(dgram, 9);
    for (std::size_t sent = 0; sent < kDatagramBytes; sent += dgram) {
      auto r = co_await client.send_datagram(chunk);
      if (!r) co_return "datagram: " + r.error();
    }
    auto w = co_await s->send.write_all(std::span<const std::uint8_t>(payload).subspan(kFirst));
    if (!w) co_return "write: " + w.error().text;
    if (auto f = s->send.finish(); !f) co_return "finish: " + f.error().text;
    co_return "";
  };
  auto drain = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await server.read_datagram();
      if (!d) co_return;
    }
  };
  auto receiver = [&]() -> asio::awaitable<std::string> {
    auto s = co_await server.accept_bi();
    if (!s) co_return "accept: " + s.error();
    auto got = co_await read_all(s->recv);
    if (!got) co_return "read: " + got.error();
    if (*got != payload) co_return fmt::format("stream differs ({} bytes)", got->size());
    co_return "";
  };
  const auto started = std::chrono::steady_clock::now();
  auto out = run([&]() -> asio::awaitable<std::optional<std::string>> {
    auto exec = co_await asio::this_coro::executor;
    auto drainer = runtime::spawn(exec, drain());
    auto rx = runtime::spawn(exec, receiver());
    auto tx = co_await with_timeout(sender(), std::chrono::milliseconds(90000));
    if (!tx) {
      drainer.abort();
      rx.abort();
      (void)co_await drainer.join();
      (void)co_await rx.join();
      co_return "the datagrams and the stream stalled";
    }
    auto rxed = co_await with_timeout(rx.join(), std::chrono::milliseconds(30000));
    drainer.abort();
    // The drain refers to `server`: it must have ended before the test body lets go of it.
    (void)co_await drainer.join();
    if (!rxed || !*rxed) co_return "the stream stalled at the receiver";
    co_return *tx + **rxed;
  }());
  const auto st = client.stats();
  std::fprintf(stderr, "[lossy] datagrams %s: %.1f s, %llu packets sent, cwnd %llu, in flight %llu\n",
               GetParam().name, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
               static_cast<unsigned long long>(st.packets_sent), static_cast<unsigned long long>(st.cwnd),
               static_cast<unsigned long long>(st.bytes_in_flight));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  client.close(0, std::string_view{});
}

INSTANTIATE_TEST_SUITE_P(Controllers, LossyDatagramTest,
                         ::testing::Values(Row{"cubic", nullptr, CongestionControl::Cubic, 0},
                                           Row{"bbr", "bbr", CongestionControl::Bbr, 0}),
                         row_name);

INSTANTIATE_TEST_SUITE_P(
    Controllers, LossyPathTest,
    ::testing::Values(Row{"cubic", nullptr, CongestionControl::Cubic, 0},
                      Row{"bbr", "bbr", CongestionControl::Bbr, 0},
                      Row{"bbr3", " bbr3 ", CongestionControl::Bbr3, 0},
                      Row{"bonded_bbr", "bbr", CongestionControl::Bbr, 3}),
    row_name);

}  // namespace
}  // namespace nilvo::transport::quic::testing
